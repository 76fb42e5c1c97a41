#include "daemon/costs/limits.hpp"

#include <gtest/gtest.h>

namespace halvorix::daemon::limits_test {
namespace {

Standards table() {
  auto read = standards_from_json(R"({"about":"x","version":"1","effective":"2026-10-12","providers":[
    {"id":"github","name":"GitHub","class":"forge","limits":[
      {"kind":"rest_per_hour","value":5000,"per":"hour","unit":"requests","observe":"core"},
      ["graphql_points_per_hour",5000,"hour","points"]]},
    ["aws","AWS","compute",[{"kind":"concurrent_jobs","value":0,"per":"at_once","unit":"jobs","verified":false}]]]})");
  EXPECT_TRUE(read) << read.error().to_string();
  return read.value_or(Standards{});
}

TEST(Limits, TheStandardTableReadsBothForms) {
  const Standards s = table();
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].limits[0].observe, "core");
  EXPECT_TRUE(s.providers[0].limits[1].verified);
  EXPECT_EQ(s.providers[0].limits[1].observe, std::nullopt);
  EXPECT_EQ(s.providers[1].klass, "compute");
  EXPECT_FALSE(s.providers[1].limits[0].verified);
  auto null_flag = standards_from_json(
      R"({"version":"1","effective":"e","providers":[["p","P","forge",[{"kind":"k","value":1,"per":"hour","unit":"jobs","verified":null}]]]})");
  ASSERT_FALSE(null_flag);
  EXPECT_TRUE(null_flag.error().to_string().contains("invalid type: null, expected a boolean")) << null_flag.error().to_string();
}

TEST(Limits, OverridesAreReadWholeAndTiedToAStandardLimit) {
  const Standards s = table();
  using List = std::vector<Override>;
  EXPECT_EQ(parse_limit_overrides(" \n\t", s).value(), List{});
  EXPECT_EQ(parse_limit_overrides("limits:\n", s).value(), List{});
  EXPECT_EQ(parse_limit_overrides("limits:\n- {provider: github, kind: rest_per_hour, value: 0}\n"
                                  "- {provider: github, account: acme, kind: rest_per_hour, value: 900}\n"
                                  "- {provider: github, account: acme, kind: rest_per_hour, value: 800}\n",
                                  s)
                .value(),
            (List{{"github", "", "rest_per_hour", 0}, {"github", "acme", "rest_per_hour", 900},
                  {"github", "acme", "rest_per_hour", 800}}));
  const std::pair<const char*, const char*> refused[] = {
      {"limits:\n- {provider: aws, kind: rest_per_hour, value: 1}\n", "no limit `rest_per_hour` of provider `aws`"},
      {"limits:\n- {provider: nobody, kind: rest_per_hour, value: 1}\n", "no limit `rest_per_hour` of provider `nobody`"},
      {"limits:\n- {kind: rest_per_hour, value: 1}\n", "missing field `provider`"},
      {"limits:\n- {provider: github, value: 1}\n", "missing field `kind`"},
      {"limits:\n- {provider: github, kind: rest_per_hour}\n", "missing field `value`"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: -1}\n", "invalid"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: 1.5}\n", "invalid"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: 1, extra: 2}\n", "unknown field `extra`"},
      {"limits: []\nlimits: []\n", "duplicate field `limits`"},
  };
  for (const auto& [text, said] : refused) {
    auto r = parse_limit_overrides(text, s);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().to_string().contains(said)) << text << " -> " << r.error().to_string();
  }
  auto bad = parse_limit_overrides("limits:\n- {kind: k, value: 1}\n", s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("limits file: ")) << bad.error().to_string();
}

}  // namespace
}  // namespace halvorix::daemon::limits_test
