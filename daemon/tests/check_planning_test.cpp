// Planning a move's checks: which run, which wait, which are blocked, and
// what the judgement says of each lane.

#include "daemon/service/judging/check_planning.hpp"

#include <gtest/gtest.h>

namespace halvorix::daemon {
namespace {

using core::CheckOutcome;

// Shared fixture: `test` is the one check with a need, on `build`, and `notify` is the one marked
// `always`. It returns a fresh copy on each call, so a test can alter its own without touching the
// others.
config::BranchFile three_checks() {
  config::BranchFile f;
  f.checks["build"].run = "make";
  f.checks["test"].run = "make test";
  f.checks["test"].needs = {"build"};
  f.checks["lint"].run = "make lint";
  f.checks["notify"].run = "echo";
  f.checks["notify"].always = true;
  return f;
}

TEST(CheckPlanning, PlansWhatHasNoStoredResult) {
  const config::BranchFile f = three_checks();
  PlanningHooks hooks;
  // The key is made from the check's name, so the stored-result hook below can pick out a single
  // check: `lint` gives `lint--k`, the one key it reports as stored.
  hooks.result_key = [](std::string_view c) -> Result<std::string> { return std::string(c) + "--k"; };
  hooks.result_stored = [](std::string_view key) { return key == "lint--k"; };
  hooks.recorded_secs = [](std::string_view c) -> std::optional<double> {
    if (c == "build") return 30.0;
    return std::nullopt;
  };
  const std::vector<std::string> order{"build", "lint", "notify", "test"};
  // The empty outcomes map leaves `build` unsettled, so `test` lands in `left_for_needs` although
  // it has no stored result either.
  auto plan = plan_checks(f, order, {}, false, hooks);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->to_run, (std::vector<ToRun>{{"build", "build--k", 30.0}, {"notify", "notify--k", std::nullopt}}));
  EXPECT_EQ(plan->stored, std::vector<std::string>{"lint"});
  EXPECT_EQ(plan->left_for_needs, std::vector<std::string>{"test"});

  // The need passed: test is planned too. Doomed: only `always` checks.
  auto after = plan_checks(f, {"test"}, {{"build", CheckOutcome::green}}, false, hooks);
  // The order held `test` alone and `build` was passed in as green, so this single entry is
  // `test`.
  EXPECT_EQ(after->to_run.size(), 1u);
  auto doomed = plan_checks(f, order, {}, true, hooks);
  ASSERT_EQ(doomed->to_run.size(), 1u);
  EXPECT_EQ(doomed->to_run[0].check, "notify");

  // A key that cannot be computed fails the whole plan; the check is not dropped or run without a
  // key.
  hooks.result_key = [](std::string_view) -> Result<std::string> { return fail("no tree"); };
  EXPECT_FALSE(plan_checks(f, order, {}, false, hooks));
}

TEST(CheckPlanning, NeedsWaitsAndBlocks) {
  const config::BranchFile f = three_checks();
  const config::Check& test = f.checks.at("test");
  EXPECT_TRUE(std::holds_alternative<NeedsPending>(settle_needs("test", test, {}, {}, std::nullopt)));
  // Same unsettled need as the line above, but a request naming another check is answered first,
  // with NotRequested in place of NeedsPending.
  EXPECT_TRUE(std::holds_alternative<NotRequested>(settle_needs("test", test, {}, {}, std::string("lint"))));
  // A flaky need counts as passed, so it does not hold back the checks behind it.
  EXPECT_TRUE(std::holds_alternative<NeedsReady>(
      settle_needs("test", test, {{"build", CheckOutcome::flaky}}, {}, std::nullopt)));

  // The fourth argument maps a waiting check to what it waits for; both names end up in the
  // reason, and the remark puts the check's name before it.
  auto waits = settle_needs("test", test, {}, {{"build", "compute"}}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<NeedsWait>(waits));
  EXPECT_EQ(std::get<NeedsWait>(waits).reason, "test needs `build`, which waits for compute");
  EXPECT_EQ(std::get<NeedsWait>(waits).remark, "~ test: waits: test needs `build`, which waits for compute");

  auto red = settle_needs("test", test, {{"build", CheckOutcome::red}}, {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<NeedsBlocked>(red));
  EXPECT_EQ(std::get<NeedsBlocked>(red).outcome, CheckOutcome::blocked);
  EXPECT_EQ(std::get<NeedsBlocked>(red).remark, "~ test: blocked: it needs `build`, which is red");

  config::Check two = test;
  two.needs = {"a", "b"};
  // A need stopped by the target gives its own outcome, apart from plain `blocked`, even when the
  // other need is green.
  auto behind = settle_needs("t", two, {{"a", CheckOutcome::blocked_by_target}, {"b", CheckOutcome::green}}, {},
                             std::nullopt);
  ASSERT_TRUE(std::holds_alternative<NeedsBlocked>(behind));
  EXPECT_EQ(std::get<NeedsBlocked>(behind).outcome, CheckOutcome::blocked_behind_target);
  // A failed need is named before one blocked by the target.
  auto first_failed = settle_needs(
      "t", two, {{"a", CheckOutcome::blocked_by_target}, {"b", CheckOutcome::not_run_doomed}}, {}, std::nullopt);
  EXPECT_EQ(std::get<NeedsBlocked>(first_failed).outcome, CheckOutcome::blocked);
  // `a` comes first in `needs`, yet the remark must name `b`, the need that decided the outcome.
  EXPECT_NE(std::get<NeedsBlocked>(first_failed).remark.find("`b`"), std::string::npos);
}

TEST(CheckPlanning, LanesAndPlacementTexts) {
  // A check with no recorded time is taken as slow; 120 seconds is already slow, 119 is not. The
  // flag set to true overrides a missing time.
  EXPECT_TRUE(is_slow_check(std::nullopt, false));
  EXPECT_TRUE(is_slow_check(120.0, false));
  EXPECT_FALSE(is_slow_check(119.0, false));
  EXPECT_FALSE(is_slow_check(std::nullopt, true));

  // The flags run parallel to the check names. One false flag is enough to start the lane at once,
  // as in lane 2 with {false, true}; lane 3 with {true, true} is held.
  LaneChecks one{"b1", "b1", {"lint"}, {false}, "lane 1"};
  EXPECT_EQ(lane_note(one), "… lint: running on b1 at once, a unit of its own (lane 1)");
  LaneChecks two{"halvorix-big", "Halvorix compute", {"lint", "fmt"}, {false, true}, "lane 2"};
  EXPECT_EQ(lane_note(two), "… lint, fmt: running on Halvorix compute at once, one job (lane 2)");
  LaneChecks held{"b1", "b1", {"test", "bench"}, {true, true}, "lane 3"};
  EXPECT_EQ(lane_note(held), "… test, bench: placed on b1, held until the fast checks are in");

  // For `halvorix-big` the given reason is left out and the display name is used, while other
  // places keep their own name and reason.
  EXPECT_EQ(could_not_take("halvorix-big", "full"), "Halvorix compute could not take it");
  EXPECT_EQ(could_not_take("b1", "full (2 running of 2)"), "b1: full (2 running of 2)");
  EXPECT_EQ(runs_in_turn("lint", "b2", std::string("b1")), "~ lint: runs on b2 in turn (b1 could not take it)");
  EXPECT_EQ(runs_in_turn("lint", "b2", std::nullopt), "~ lint: runs on b2 in turn");

  config::BranchFile f = three_checks();
  f.checks["build"].outputs = {"target/app", "dist"};
  // The artifacts come from the checks `test` needs, not from `test` itself, and keep the order in
  // which `build` lists its outputs.
  EXPECT_EQ(needed_artifacts(f, "test"), (std::vector<std::string>{"artifact:build:target/app", "artifact:build:dist"}));
}

}  // namespace
}  // namespace halvorix::daemon
