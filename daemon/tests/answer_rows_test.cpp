/*
 * Checks the text that describes compute profiles, for one profile and for a list, by passing in
 * JSON and comparing exact strings.
 */
#include "daemon/api/answer_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon::answer_rows_test {
namespace {

using json = nlohmann::json;

TEST(AnswerRows, ComputeProfilesReadTheirSizeAndPricePerMinute) {
  // A missing or non-string size reads "?", a missing or non-number price counts as 0, and 0.126
  // rounds to 0.13.
  const std::pair<json, std::string> cases[] = {
      {json{{"size", "large"}, {"price_per_min", 1}}, "large ($1.00/min)"},
      {json::object(), "? ($0.00/min)"},
      {json{{"size", 8}, {"price_per_min", "1"}}, "? ($0.00/min)"},
      {json{{"size", "small"}, {"price_per_min", -2}}, "small ($-2.00/min)"},
      {json{{"size", "gpu"}, {"price_per_min", 0.126}}, "gpu ($0.13/min)"},
  };
  for (const auto& [profile, text] : cases) EXPECT_EQ(compute_profile_text(profile), text) << profile.dump();
  EXPECT_EQ(compute_profiles_summary(json::array()), "none");
  EXPECT_EQ(compute_profiles_summary(json{{{"size", "small"}, {"price_per_min", 0.02}}, {{"size", "large"}}}),
            "small ($0.02/min), large ($0.00/min)");
}

}  // namespace
}  // namespace halvorix::daemon::answer_rows_test
