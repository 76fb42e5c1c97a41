/*
 * Runs a budget through the handle that forge clients hold, from attaching it to admitting calls
 * and asking for waits. An admitted call goes to the scripted transport, and its rate headers
 * update a pool that a second budget on the same root and token also reads. The same call leaves
 * its mark in the demand counts and the spend ledger.
 */
#include <gtest/gtest.h>

#include "forge/budget_share.hpp"
#include "forge/tests/budget_fakes.hpp"
#include "seam/held.hpp"
#include "seam/why.hpp"

namespace halvorix::forge::budget_share_test {

using namespace budget_fakes;

TEST(BudgetShare, TheClientSeamRunsTheBudget) {
  FakeClock clock;
  auto budget = new_forge_budget(5000, std::nullopt, clock.clock());
  const std::string root = "https://share.test/api/v3/" + fresh_key();
  // One root ends in a slash and the twin's does not; they must still meet in the same pool.
  CallBudgetHandle share = attach_forge_budget(budget, root + "/", "tok");
  auto twin = new_forge_budget(5000, std::nullopt, clock.clock());
  attach_forge_budget(twin, root, "tok");
  EXPECT_TRUE(budget->is_shared());

  ScriptedTransport t;
  t.script = {answer(200, {{"x-ratelimit-remaining", "1000"}, {"x-ratelimit-limit", "4000"},
                           {"x-ratelimit-reset", std::to_string(clock.now() + 1200)}})};
  auto guard = seam::push_why("land", "o/r", "12");
  ASSERT_TRUE(share->admit(t, CallClass::background, "checks.read", get(core_url)));
  // 1000 left of the 4000 told by the answer is 0.25; the 5000 given at the start no longer
  // counts.
  EXPECT_DOUBLE_EQ(share->pool_left_fraction("core"), 0.25);
  EXPECT_DOUBLE_EQ(twin->left_fraction("core"), 0.25);
  // Background work is bulk work; the spend key names purpose, repo and move.
  EXPECT_EQ(budget->shared()->demand["core"][clock.now() / 600], (SlotCounts{0, 0, 1, 0}));
  const auto spend = budget->spend_snapshot();
  ASSERT_EQ(spend.size(), 1u);
  EXPECT_EQ(spend.begin()->first, budget_hour_key(clock.now()) + "\tcore\tchecks.read\tland\to/r\t12");

  // The harvest class passes through; its pace is the pool's wait.
  budget->with_pool("core", [&](PoolRecord& rec) { rec.remaining = 100; });
  auto r = share->admit(t, static_cast<CallClass>(3), "history.runs", get(core_url));
  ASSERT_FALSE(r);
  // With 100 calls left the call is held until the reset, 1200 seconds away, and pool_wait below
  // gives the same time.
  EXPECT_TRUE(r.error().message().starts_with("harvest paced: history.runs waits 1200s"));
  EXPECT_EQ(share->pool_wait("core"), std::chrono::seconds(1200));
  EXPECT_EQ(share->pool_wait("graphql"), std::nullopt);
  EXPECT_EQ(share->longest_pool_hold(), std::nullopt);
  // A value outside the known classes falls back to routine work.
  EXPECT_EQ(work_class_of(static_cast<CallClass>(9)), WorkClass::routine);
}

}  // namespace halvorix::forge::budget_share_test
