// The early checks a change runs before it joins the merge queue: those a
// branch file marks (closed over what they need), or the quick, often-red
// ones; the classes of result words and how the early checks stand.

#include <gtest/gtest.h>

#include "daemon/service/train/early_checks.hpp"

namespace halvorix::daemon::early_checks_test {

using Names = std::set<std::string>;

config::BranchFile file(std::initializer_list<std::tuple<std::string, std::vector<std::string>, std::optional<bool>>> checks) {
  config::BranchFile f;
  for (const auto& [name, needs, early] : checks) {
    config::Check c;
    c.run = "true";
    c.needs = needs;
    c.early = early;
    f.checks.emplace(name, c);
  }
  return f;
}

CheckEstimator table(std::map<std::string, CheckEstimate> known) {
  return [known](const std::string& name) {
    auto it = known.find(name);
    return it == known.end() ? CheckEstimate{} : it->second;
  };
}

TEST(EarlyChecks, MarkedChecksBringWhatTheyNeed) {
  const CheckEstimator none = table({});
  EXPECT_EQ(choose_early_checks(config::BranchFile{}, none), Names{});
  // false on one and true on none: no automatic choice either.
  EXPECT_EQ(choose_early_checks(file({{"lint", {}, false}, {"unit", {}, std::nullopt}}),
                                table({{"lint", {1, 0.9}}})),
            Names{});
  EXPECT_EQ(choose_early_checks(file({{"lint", {"build"}, true},
                                      {"build", {"deps", "nowhere"}, false},
                                      {"deps", {}, std::nullopt},
                                      {"e2e", {"build"}, std::nullopt}}),
                                none),
            (Names{"build", "deps", "lint"}));
}

TEST(EarlyChecks, QuickOftenRedChecksAreChosenWhenNoneIsMarked) {
  const config::BranchFile f = file({{"lint", {}, std::nullopt},
                                     {"e2e", {}, std::nullopt},
                                     {"fmt", {"lint"}, std::nullopt},
                                     {"docs", {}, std::nullopt},
                                     {"vet", {"gen"}, std::nullopt},
                                     {"gen", {"e2e"}, std::nullopt}});
  // Known durations sum to 140 over six checks: the mean is 23.3.
  const CheckEstimator est = table({{"lint", {10, 0.5}},    // 10 < 70: a candidate
                                    {"e2e", {100, 0.9}},   // above the mean
                                    {"fmt", {20, 0.01}},   // 20 > 1.4: not
                                    {"docs", {std::nullopt, 0.9}},
                                    {"vet", {5, 0.5}},     // a candidate, with gen it needs
                                    {"gen", {5, 0.5}}});   // which needs e2e, above the mean
  EXPECT_EQ(choose_early_checks(f, est), (Names{"e2e", "gen", "lint", "vet"}));
  // Strict comparisons: a duration equal to the mean is not quick.
  EXPECT_EQ(choose_early_checks(file({{"a", {}, std::nullopt}, {"b", {}, std::nullopt}}),
                                table({{"a", {10, 1}}, {"b", {10, 1}}})),
            Names{});
}

TEST(EarlyChecks, WordClassesAndState) {
  EXPECT_EQ(outcome_word_class("red"), OutcomeClass::failing);
  EXPECT_EQ(outcome_word_class("blocked"), OutcomeClass::failing);
  for (const char* w : {"green", "flaky", "reused", "standing", "quarantined", "not affected", "as on the target"})
    EXPECT_EQ(outcome_word_class(w), OutcomeClass::passing) << w;
  for (const char* w : {"Red", "blocked by target", "running", ""})
    EXPECT_EQ(outcome_word_class(w), OutcomeClass::other) << w;

  EXPECT_TRUE(std::holds_alternative<EarlyPassed>(early_checks_state({}, {})));
  const Names early{"a", "b", "c"};
  auto failing = early_checks_state(early, {{"b", OutcomeClass::failing}});
  ASSERT_TRUE(std::holds_alternative<EarlyFailing>(failing));
  EXPECT_EQ(std::get<EarlyFailing>(failing).checks, std::vector<std::string>{"b"});
  auto pending = early_checks_state(early, {{"b", OutcomeClass::passing}});
  ASSERT_TRUE(std::holds_alternative<EarlyPending>(pending));
  EXPECT_EQ(std::get<EarlyPending>(pending).checks, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(std::holds_alternative<EarlyPassed>(early_checks_state(
      early, {{"a", OutcomeClass::passing}, {"b", OutcomeClass::passing}, {"c", OutcomeClass::passing}})));
}

}  // namespace halvorix::daemon::early_checks_test
