// The small questions a judgement asks of its checks, outcomes and backends.

#include <gtest/gtest.h>

#include "daemon/service/judging/judgement_tests.hpp"

namespace halvorix::daemon::judgement_tests_test {

using O = core::CheckOutcome;

TEST(JudgementTests, OutcomesThatLeaveTheJudgementOpenOrSettleIt) {
  const std::vector<std::pair<O, bool>> open{
      {O::green, false},      {O::reused, false},        {O::not_affected, false},     {O::standing, false},
      {O::flaky, false},      {O::quarantined, false},   {O::as_on_target, false},     {O::red, true},
      {O::blocked, true},     {O::judged_nothing, true}, {O::blocked_by_target, true}, {O::blocked_behind_target, true},
      {O::config, true},      {O::not_run_doomed, true},
  };
  for (const auto& [outcome, outside] : open) {
    EXPECT_EQ(any_outcome_outside({{"a", outcome}}, {"a"}), outside) << core::outcome_word(outcome);
    const bool settles = outcome == O::red || outcome == O::blocked || outcome == O::judged_nothing ||
                         outcome == O::config || outcome == O::not_run_doomed;
    EXPECT_EQ(first_settling_outcome({{"a", O::green}, {"b", outcome}}, {"a", "b"}),
              settles ? std::optional<std::string>("b") : std::nullopt)
        << core::outcome_word(outcome);
  }
  // A check with no outcome yet leaves it open; asked to settle, it is a
  // broken invariant.
  EXPECT_TRUE(any_outcome_outside({}, {"a"}));
  EXPECT_THROW(first_settling_outcome({}, {"a"}), std::out_of_range);
}

TEST(JudgementTests, ChecksSlowScopedOrNeedingTheWholeHistory) {
  CheckMap checks;
  checks["lint"] = config::check_from_run("true");
  checks["test"] = config::check_from_run("true");
  checks["test"].scope = config::Scope::affected;
  checks["test"].outputs = {"out/"};
  checks["deep"] = config::check_from_run("true");
  checks["deep"].requires_ = {"git-history"};
  checks["often"] = config::check_from_run("true");
  checks["often"].always = true;

  EXPECT_FALSE(all_slow_or_unmeasured(checks, {{"lint", 119.9}}, {"lint"}));
  EXPECT_TRUE(all_slow_or_unmeasured(checks, {{"lint", 120}}, {"lint", "test"}));
  EXPECT_FALSE(all_slow_or_unmeasured(checks, {}, {"often"}));
  EXPECT_TRUE(all_slow_or_unmeasured(checks, {}, {}));

  EXPECT_TRUE(any_scoped_check(checks, std::nullopt));
  EXPECT_FALSE(any_scoped_check(checks, "lint"));
  EXPECT_TRUE(any_check_needs_full_history(checks, "deep"));
  EXPECT_FALSE(any_check_needs_full_history(checks, "lint"));
  checks["lint"].history = config::History::all;
  EXPECT_TRUE(any_check_needs_full_history(checks, "lint"));

  EXPECT_TRUE(check_has_outputs(checks, "test"));
  EXPECT_FALSE(any_check_has_outputs(checks, {"lint", "deep"}));
  EXPECT_THROW(check_has_outputs(checks, "nope"), std::out_of_range);
}

TEST(JudgementTests, CapabilitiesABackendLacksAndWhoOffersThem) {
  const CapabilityNeeds needs{{"test", {"docker", "gpu"}}, {"lint", {}}};
  EXPECT_EQ(check_lacks(needs, "test", {"docker"}), std::vector<std::string>{"gpu"});
  EXPECT_TRUE(check_needs_met(needs, {}, "b1", "lint"));
  EXPECT_TRUE(check_needs_met(needs, {}, "b1", "other"));
  EXPECT_FALSE(check_needs_met(needs, {}, "b1", "test"));
  EXPECT_TRUE(check_needs_met(needs, {{"b1", {"docker", "gpu", "x"}}}, "b1", "test"));

  EXPECT_TRUE(any_install_compute({"box", "halvorix-1"}));
  EXPECT_FALSE(any_install_compute({"box"}));

  const std::map<std::string, std::vector<std::string>> offers{{"a", {"x"}}, {"b", {"gpu"}}, {"c", {"gpu", "y"}}};
  EXPECT_EQ(first_backend_offering(offers, "gpu", std::nullopt), "b");
  EXPECT_EQ(first_backend_offering(offers, "gpu", std::vector<std::string>{"b"}), "c");
  EXPECT_EQ(first_backend_offering(offers, "z", std::vector<std::string>{"x"}), "a");
  EXPECT_EQ(first_backend_offering(offers, "z", std::nullopt), std::nullopt);
}

}  // namespace halvorix::daemon::judgement_tests_test
