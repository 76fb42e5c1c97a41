/*
 * Covers the wording and selection rules for check results, first as name and word pairs from a
 * verdict, then as a job's typed outcomes. Inputs are small tables in which a name is one letter,
 * so an expected list shows at once which words or outcomes a function picks. Words are matched
 * whole, and results keep input order.
 */
#include <gtest/gtest.h>

#include "core/judged_checks.hpp"

namespace halvorix::core {
namespace {

using V = std::vector<std::string>;

// A non-empty `what` decides the ending and overrides the state, as the bisect row shows with
// `compute`. Otherwise `compute` waits for a machine, `judging` and `train` wait for running
// checks, and another or absent state gets the general ending. The note adds the names in
// brackets.
TEST(JudgedChecks, FailsOnTopText) {
  struct Case {
    std::string_view note, what;
    std::optional<std::string_view> state;
    std::string_view text;
  } cases[] = {
      {"", "", "compute", "fails on top of PR #12; final once PR #12 is given a machine and has its check result"},
      {"lint, test", "", "judging", "fails on top of PR #12 (lint, test); final once PR #12's checks running now finish"},
      {"", "", "train", "fails on top of PR #12; final once PR #12's checks running now finish"},
      {"", "", "queued", "fails on top of PR #12; final once PR #12 has its check result"},
      {"", "", std::nullopt, "fails on top of PR #12; final once PR #12 has its check result"},
      {"test", "bisect", "compute", "fails on top of PR #12 (test); final once PR #12's bisect is decided"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails_on_top_text(12, c.note, c.what, c.state), c.text) << c.text;
}

TEST(JudgedChecks, OverVerdictPairs) {
  const std::vector<CheckWordPair> pairs{{"a", "red"},     {"b", "flaky"},          {"c", "red"},
                                         {"d", "blocked"}, {"e", "blocked by target"}, {"f", "blocked behind target"},
                                         {"g", "judged nothing"}, {"h", "red and new"}};
  // `red and new` is not `red`. The brackets around the braced list are needed because the macro
  // would otherwise split its arguments at the comma.
  EXPECT_EQ(red_checks(pairs), (V{"a", "c"}));
  EXPECT_EQ(names_paired_with(pairs, "blocked by target"), (V{"e"}));
  EXPECT_EQ(blocked_checks(pairs), (V{"d"}));
  // A check must be both named in the second list and paired with `red`: `a` fails on its word
  // here, and an empty name list gives nothing below.
  EXPECT_EQ(our_red_checks({{"a", "blocked"}, {"b", "red"}}, {"a", "b"}), (V{"b"}));
  EXPECT_EQ(our_red_checks(pairs, {}), V{});
  // `judged nothing` counts as failing beside `red`. A green verdict or a null pair list gives no
  // names.
  EXPECT_EQ(failing_checks_of_verdict("bisect", &pairs), (V{"a", "c", "g"}));
  EXPECT_EQ(failing_checks_of_verdict("green", &pairs), V{});
  EXPECT_EQ(failing_checks_of_verdict("red", nullptr), V{});
  // `c` is red too, but has no text; it is left out rather than added as an empty string.
  EXPECT_EQ(red_check_texts(pairs, [](std::string_view c) -> std::optional<std::string> {
              if (c == "a") return std::string("a: 2 rows");
              return std::nullopt;
            }),
            (V{"a: 2 rows"}));
  const std::vector<CheckWordPair> none;
  EXPECT_TRUE(red_checks(none).empty() && blocked_checks(none).empty());
}

TEST(JudgedChecks, OverAJobsChecks) {
  // Outcomes are made from their numbers, so the letters follow the enum's declaration order;
  // inserting an outcome in the middle shifts the expectations below. Even numbers get a detail,
  // odd ones an empty one.
  std::vector<JudgedCheck> checks;
  for (uint8_t o = 0; o < 14; ++o)
    checks.push_back(JudgedCheck{std::string(1, static_cast<char>('a' + o)), static_cast<CheckOutcome>(o),
                                 o % 2 ? "" : std::string("d") + std::to_string(o)});
  // a green, b reused, c not affected, d standing, e red, f blocked, g flaky,
  // h quarantined, i judged nothing, j blocked by target, k blocked behind,
  // l as on the target, m config, n not run: doomed
  EXPECT_EQ(red_config_checks(checks, false), (V{"e", "i", "m"}));
  EXPECT_EQ(red_config_checks(checks, true), (V{"f"}));
  EXPECT_EQ(failed_checks(checks), (V{"e", "f", "i", "j", "k", "m", "n"}));
  // Empty details are skipped, but the outcome does not matter: the green check's `d0` is
  // included.
  EXPECT_EQ(check_details(checks), (V{"d0", "d2", "d4", "d6", "d8", "d10", "d12"}));
}

}  // namespace
}  // namespace halvorix::core
