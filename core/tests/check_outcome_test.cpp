/*
 * Pins the number and word of each CheckOutcome, then the functions that sum up a list of named
 * outcomes. Some of these answer yes or no about the whole list, others pick out names by kind and
 * keep check order. The lists are named by position, so an expected name tells which entry was
 * picked.
 */
#include "core/check_outcome.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::check_outcome_test {

using O = CheckOutcome;

// {red, blocked} becomes c0 red and c1 blocked.
std::vector<NamedOutcome> checks(std::initializer_list<O> outcomes) {
  std::vector<NamedOutcome> out;
  int i = 0;
  for (O o : outcomes) out.emplace_back("c" + std::to_string(i++), o);
  return out;
}

TEST(CheckOutcome, WordsByCode) {
  // The index is the enum's numeric value, so reordering outcomes or inserting one in the middle
  // fails here. A new outcome needs its word here and a higher loop bound.
  const char* words[] = {"green",   "reused", "not affected",   "standing",          "red",
                         "blocked", "flaky",  "quarantined",    "judged nothing",    "blocked by target",
                         "blocked behind target", "as on the target", "config", "not run: doomed"};
  for (uint8_t code = 0; code < 14; ++code) {
    EXPECT_EQ(outcome_word(static_cast<O>(code)), words[code]);
    EXPECT_EQ(outcome_from_word(words[code]), static_cast<O>(code));
  }
  EXPECT_FALSE(outcome_from_word("Green"));
}

TEST(CheckOutcome, StatusLineTests) {
  // Needs at least one config. A blocked check beside it is tolerated, but red or judged_nothing
  // makes the answer false, as does an empty list.
  EXPECT_TRUE(is_config_only(checks({O::config, O::blocked, O::green})));
  EXPECT_FALSE(is_config_only(checks({O::config, O::red})));
  EXPECT_FALSE(is_config_only(checks({O::config, O::judged_nothing})));
  EXPECT_FALSE(is_config_only(checks({O::green, O::standing})));
  EXPECT_FALSE(is_config_only(checks({O::blocked})));
  EXPECT_FALSE(is_config_only({}));

  auto by_target = checks({O::green, O::blocked_by_target, O::reused});
  // The same list flips to false when the second argument is true. An ordinary blocked check also
  // spoils it, and blocked_behind_target does not count as blocked_by_target.
  EXPECT_TRUE(is_blocked_by_target(by_target, false));
  EXPECT_FALSE(is_blocked_by_target(by_target, true));
  EXPECT_FALSE(is_blocked_by_target(checks({O::blocked_by_target, O::blocked}), false));
  EXPECT_FALSE(is_blocked_by_target(checks({O::green, O::blocked_behind_target}), false));

  // Config and judged_nothing are listed with the reds; standing and flaky fall in neither list.
  auto names = red_and_blocked_names(
      checks({O::red, O::blocked, O::judged_nothing, O::standing, O::config, O::blocked, O::flaky}));
  EXPECT_EQ(names.red, (std::vector<std::string>{"c0", "c2", "c4"}));
  EXPECT_EQ(names.blocked, (std::vector<std::string>{"c1", "c5"}));
}

// The names a judged move's texts take from its checks, in check order.
TEST(CheckOutcome, FailingAndBlockedByTargetNames) {
  struct Case {
    std::vector<O> outcomes;
    std::vector<std::string> failing;
    std::vector<std::string> by_target;
  };
  // Unlike red_and_blocked_names, the failing list here takes in plain blocked checks. Together
  // the cases cover all 14 outcomes: four fail, one is by target, nine give no name.
  const Case cases[] = {
      {{O::red, O::blocked_by_target, O::config, O::flaky}, {"c0", "c2"}, {"c1"}},
      {{O::config, O::blocked}, {"c0", "c1"}, {}},
      {{O::judged_nothing, O::blocked_by_target, O::blocked_by_target}, {"c0"}, {"c1", "c2"}},
      {{O::not_run_doomed, O::as_on_target, O::blocked_behind_target, O::standing, O::green, O::reused,
        O::not_affected, O::quarantined},
       {},
       {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<NamedOutcome> named;
    for (O o : c.outcomes) named.emplace_back("c" + std::to_string(named.size()), o);
    EXPECT_EQ(names_of_other_kinds(named), c.failing);
    EXPECT_EQ(blocked_by_target_names(named), c.by_target);
  }
}

}  // namespace halvorix::core::check_outcome_test
