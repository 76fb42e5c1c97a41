// The price profiles compiled in: the reference price a minute of a size,
// and the document's reader.

#include <gtest/gtest.h>

#include "daemon/costs/price_profiles.hpp"

namespace halvorix::daemon::price_profiles_test {
namespace {

// Checks how the built-in price profiles and a parsed profile document turn a size into a
// reference price per minute. Both sources yield the same `PriceProfiles` value, which
// `reference_price_per_minute` reads, while broken documents must come back as errors with an
// exact text.
TEST(PriceProfiles, TheReferencePricesAMinuteOfEachSizeItKnows) {
  const PriceProfiles p = builtin_profiles();
  EXPECT_EQ(p.version, "2026-10-12.1");
  EXPECT_EQ(p.sizes.at("xlarge"), 16u);
  ASSERT_EQ(p.profiles.size(), 4u);
  EXPECT_EQ(p.profiles[3].id, "dedicated-ax102");
  EXPECT_TRUE(p.profiles[3].price.empty());  // a monthly profile prices no minute
  EXPECT_EQ(p.profiles[3].monthly, 283030000u);
  EXPECT_DOUBLE_EQ(reference_price_per_minute(p, "large"), 0.004);
  EXPECT_DOUBLE_EQ(reference_price_per_minute(p, "small"), 0.001);
  // A size without a minute price answers 0 instead of failing, so a caller can't tell an unpriced
  // size from a free one by the number alone.
  EXPECT_EQ(reference_price_per_minute(p, "gpu"), 0);
  EXPECT_EQ(reference_price_per_minute(p, "huge"), 0);
}

TEST(PriceProfiles, TheReaderNeedsItsKeysOnceAndPassesOverOthers) {
  const std::string profiles =
      R"("profiles":[{"id":"reference","name":"R","billing":"per_started_hour","price":{"large":60000}}])";
  // `about` and `eur_usd` stand for keys the reader doesn't know: they are passed over, while a
  // repeated or missing known key is refused.
  auto hourly = parse_price_profiles(R"({"about":"x","eur_usd":1.1,"version":"v","effective":"e","sizes":{},)"
                                     R"("reference":"reference",)" + profiles + "}");
  ASSERT_TRUE(hourly) << hourly.error().to_string();
  // A reference billed by the hour prices no minute.
  EXPECT_EQ(reference_price_per_minute(*hourly, "large"), 0);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"version":"v","effective":"e","sizes":{},)" + profiles + "}", "missing field `reference`"},
      {R"({"version":"v","version":"w","effective":"e","sizes":{},"reference":"r",)" + profiles + "}",
       "duplicate field `version`"},
      {R"({"version":"v","effective":"e","sizes":{"small":{"vcpus":2,"vcpus":4}},"reference":"r",)" + profiles + "}",
       "duplicate field `vcpus`"},
      {R"({"version":"v","effective":"e","sizes":{},"reference":"r",)" + profiles + "} trailing",
       "profiles.json does not read as JSON"},
  };
  // The whole message is compared, so rewording a reader error means changing this table too.
  for (const auto& [text, said] : refused) {
    auto r = parse_price_profiles(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), said) << text;
  }
}

}  // namespace
}  // namespace halvorix::daemon::price_profiles_test
