/*
 * Drives a budget through counted calls and rate headers under a fake clock, then checks what it
 * reports about itself. Calls feed both the ten-minute rate behind a pool's run-out time and the
 * hourly ledger behind the spend and growth reports; rate headers supply the calls left and the
 * reset. Budgets that join under one key share pool state but keep their own call counts. Results
 * depend on where the clock stands when a call is counted, so the tests set it before they count.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "forge/budget.hpp"
#include "forge/tests/budget_fakes.hpp"

namespace halvorix::forge::budget_reports_test {

using namespace budget_fakes;
using nlohmann::json;

// The clock is declared before the budget because members are built in that order and the budget
// takes its time from the clock.
struct Reports : ::testing::Test {
  FakeClock clock;
  BudgetHandle b = new_forge_budget(5000, std::nullopt, clock.clock());
  std::string key = fresh_key();

  Reports() {
    // This moment starts an hour and also a 600-second window, so a reset 1200 seconds on spans
    // exactly two windows.
    clock.set(1'772'355'600);  // 2026-03-01T09:00:00Z
    b->join_shared_pools(key);
  }
  void calls(int n, const CallTag& t, BudgetHandle on = nullptr) {
    // Without a budget of their own to go to, the calls are counted on the fixture's.
    for (int i = 0; i < n; ++i) (on ? on : b)->count_answer(t, answer(200), std::nullopt);
  }
  void pool(uint32_t remaining, uint64_t reset_in) {
    // The reset header carries an absolute time, not a delay, hence the sum with the clock.
    b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", std::to_string(remaining)},
                                              {"x-ratelimit-reset", std::to_string(clock.now() + reset_in)}}));
  }
};

TEST_F(Reports, PoolRunsOutAtTheCurrentRateOnlyBeforeItsReset) {
  calls(300, tag("core", "changes.list"));
  pool(3000, 7200);
  PoolView v = b->pool_view("core");
  EXPECT_EQ(v.last_10m, 300u);
  // 300 calls in 600 seconds is one call in 2 seconds, so 3000 calls last 6000 seconds. That falls
  // before a reset 7200 seconds away, but not before the one 3600 seconds away set below, which
  // refills the pool first.
  EXPECT_EQ(v.exhausts_at, clock.now() + 6000);
  EXPECT_EQ(v.reserve.basis, "prior");
  pool(3000, 3600);
  EXPECT_EQ(b->pool_view("core").exhausts_at, std::nullopt);
  // Calls older than ten minutes no longer count.
  clock.advance(601);
  EXPECT_EQ(b->pool_view("core").last_10m, 0u);
  EXPECT_EQ(b->pool_view("core").exhausts_at, std::nullopt);
}

// Answers without rate headers (a refused token, a forge that sends none)
// tell no calls left: however many calls go, the pool runs out at no time.
TEST_F(Reports, APoolWhoseCallsLeftWereNeverToldRunsOutAtNoTime) {
  calls(900, tag("core", "changes.list"));
  b->learn_from_answer("core", answer(401, {}));
  EXPECT_EQ(b->pool_view("core").last_10m, 900u);
  EXPECT_EQ(b->pool_view("core").exhausts_at, std::nullopt);
  pool(3000, 7200);
  // 900 calls in 600 seconds is 1.5 a second, and 3000 / 1.5 = 2000 seconds.
  EXPECT_EQ(b->pool_view("core").exhausts_at, clock.now() + 2000);
}

TEST_F(Reports, PoolReportAloneAndShared) {
  pool(4000, 1200);
  calls(2, tag("core", "x"));
  // The reserve is 107 calls for each of the two windows left before the reset, 2 x 107 = 214.
  // Being a prior, it does not depend on the two calls just counted.
  const std::string reserve_why =
      "214 kept to the reset: 107 calls a window for 2 windows, a prior measured on Halvorix's own install, until 20 "
      "windows of this pool are measured (0 so far)";
  EXPECT_EQ(base::json_compact(b->pool_report("core")),
            fmt::format(R"({{"exhausts_at":null,"last_10m":2,"limit":5000,"pool":"core","remaining":4000,)"
                        R"("reserve":{{"basis":"prior","calls":214,"demand_now":0,"needed":20,"per_window":107,)"
                        R"("percentile":0.95,"samples":0,"why":"{}","window":600,"windows":2}},"reset":{}}})",
                        reserve_why, clock.now() + 1200));

  // Once another budget shares the pools, each shows its own calls only.
  auto other = new_forge_budget(5000, std::nullopt, clock.clock());
  other->join_shared_pools(key);
  calls(5, tag("core", "x"), other);
  EXPECT_EQ(base::json_compact(b->pool_report("core")), R"({"last_10m":2,"pool":"core","shared":true})");
  EXPECT_EQ(base::json_compact(other->pool_report("core")), R"({"last_10m":5,"pool":"core","shared":true})");
  // The view still adds up both budgets, 2 + 5 = 7; it is the report that narrows to the budget's
  // own calls.
  EXPECT_EQ(b->pool_view("core").last_10m, 7u);

  SharedPoolShare s = shared_pool_share_at(key, "core", clock.now());
  EXPECT_EQ(s.last_10m, 7u);
  EXPECT_EQ(s.remaining, 4000u);
  EXPECT_TRUE(s.remaining_known);
  EXPECT_EQ(s.reset, clock.now() + 1200);
  EXPECT_EQ(s.reserve.calls, 214u);
  // A key no budget has joined still gets an answer: the default limit, with the calls left marked
  // as not known.
  SharedPoolShare unknown = shared_pool_share_at(fresh_key(), "graphql", clock.now());
  EXPECT_EQ(unknown.limit, 5000u);
  EXPECT_FALSE(unknown.remaining_known);
  EXPECT_EQ(unknown.last_10m, 0u);
}

TEST_F(Reports, SpendReportGroupsRecentHours) {
  // The clock goes back so that three calls are filed under hour 07, then returns to 09 for the
  // rest.
  clock.advance(-2 * 3600);
  calls(3, tag("core", "change.read", WorkClass::routine, "pass", "o/r", "7"));
  clock.advance(2 * 3600);
  calls(2, tag("core", "status.write", WorkClass::critical, "", "", ""));
  b->count_refused(tag("graphql", "changes.list", WorkClass::routine, "pass", "o/r", "7"));

  const json one = b->spend_report(1);
  // Zero hours is read as one. Only the hours member repeats what was asked, so it is levelled
  // before the two reports are compared.
  json zero = b->spend_report(0);
  EXPECT_EQ(zero["hours"], 0);
  zero["hours"] = 1;
  EXPECT_EQ(one, zero);
  EXPECT_EQ(one["hours"], 1);
  EXPECT_EQ(one["since"], "2026-03-01T09");
  // A refused call is counted beside the calls, not among them: 2 calls and 1 refusal, not 3
  // calls.
  EXPECT_EQ(one["total"], json::parse(R"({"calls":2,"not_modified":0,"refused":1,"saved":0,"unchanged":0})"));
  EXPECT_EQ(base::json_compact(one["by_purpose"]),
            R"([{"count":{"calls":2,"not_modified":0,"refused":0,"saved":0,"unchanged":0},"what":"-"},)"
            R"({"count":{"calls":0,"not_modified":0,"refused":1,"saved":0,"unchanged":0},"what":"pass"}])");
  EXPECT_EQ(one["by_endpoint_purpose"][0]["what"], "status.write \u00b7 -");
  EXPECT_EQ(one["by_move"][0]["what"], "- -");
  EXPECT_EQ(one["by_move"][1]["what"], "o/r 7");

  const json three = b->spend_report(3);
  // The current hour counts as the first, so three hours reach back to 07, not 06.
  EXPECT_EQ(three["since"], "2026-03-01T07");
  EXPECT_EQ(three["total"]["calls"], 5);
  EXPECT_EQ(three["by_endpoint"][0]["what"], "change.read");
  EXPECT_EQ(three["by_repo"][0]["what"], "o/r");
  EXPECT_EQ(three["by_repo"][0]["count"]["calls"], 3);
  // A million hours is more than have passed since 1970, so the start is held at the epoch instead
  // of wrapping below zero.
  EXPECT_EQ(b->spend_report(1'000'000)["since"], "1970-01-01T00");
}

// The reports are kept between asks: a new call, a refusal or the next hour
// shows at the next ask all the same.
TEST_F(Reports, KeptReportsFollowTheLedgerAndTheHour) {
  calls(2, tag("core", "change.read"));
  EXPECT_EQ(b->spend_report(1)["total"]["calls"], 2);
  EXPECT_EQ(b->spend_report(1)["total"]["calls"], 2);
  calls(1, tag("core", "change.read"));
  EXPECT_EQ(b->spend_report(1)["total"]["calls"], 3);
  b->count_refused(tag("core", "change.read"));
  EXPECT_EQ(b->spend_report(1)["total"]["refused"], 1);
  clock.advance(3600);
  EXPECT_EQ(b->spend_report(1)["since"], "2026-03-01T10");
  EXPECT_EQ(b->spend_report(1)["total"]["calls"], 0);
  // The hour asked for moved on, but the ledger did not lose anything: two hours cover 09 and 10
  // and find the three calls again.
  EXPECT_EQ(b->spend_report(2)["total"]["calls"], 3);

  // Twenty earlier hours of 2 calls an hour; this hour's calls grow past
  // them only once enough are made.
  clock.set(1'772'355'600 - 20 * 3600);
  // The clock ends the loop back at 09:00, so the calls after it fall in the current hour and the
  // twenty before it are history.
  for (int h = 0; h < 20; ++h, clock.advance(3600)) calls(2, tag("core", "changes.list"));
  calls(2, tag("core", "changes.list"));
  EXPECT_TRUE(b->growing_endpoints().empty());
  calls(15, tag("core", "changes.list"));
  ASSERT_EQ(b->growing_endpoints().size(), 1u);
  EXPECT_EQ(b->growing_endpoints()[0].calls, 17u);
}

TEST_F(Reports, SpendRowsAreTheTwentyBusiest) {
  // The count is i % 5 + 1, so e04, e09, e14, e19 and e24 make 5 calls each. Two-digit names keep
  // name order equal to number order, which settles the ties.
  for (int i = 0; i < 25; ++i) calls(i % 5 + 1, tag("core", fmt::format("e{:02}", i)));
  const json rows = b->spend_report(1)["by_endpoint"];
  ASSERT_EQ(rows.size(), 20u);
  std::vector<std::string> top;
  for (size_t i = 0; i < 6; ++i) top.push_back(rows[i]["what"]);
  EXPECT_EQ(top, (std::vector<std::string>{"e04", "e09", "e14", "e19", "e24", "e03"}));
  EXPECT_EQ(rows[19]["count"]["calls"], 2);  // five endpoints each of 5, 4, 3 and 2 calls
}

TEST_F(Reports, GrowthNeedsTwentyEarlierHours) {
  auto history = [&](BudgetHandle on, int hours) {
    // The start is set back by the length of the history, so the current hour is 09 however many
    // hours are asked for.
    clock.set(1'772'355'600 - static_cast<uint64_t>(hours) * 3600);
    for (int h = 0; h < hours; ++h) {
      calls(2, tag("core", "changes.list"), on);  // 2 calls for one item an hour
      calls(1, tag("core", "status.write"), on);
      clock.advance(3600);
    }
    // Four different moves make four served items, and 5 + 4 + 4 + 4 = 17 calls. The limit is 8 +
    // 3 x 2.83, about 16.49, so 16 calls would not be reported.
    for (int m = 0; m < 4; ++m) calls(m == 0 ? 5 : 4, tag("core", "changes.list", WorkClass::routine, "pass", "o/r",
                                                         std::to_string(m)), on);
    // status.write doubles from its usual 1 to 2 calls and still stays out of the result: so small
    // a rise is within the allowed spread.
    calls(2, tag("core", "status.write"), on);
  };
  history(b, 20);
  // Usual 2 a served item, 4 items: 8 expected; 17 > 8 + 3 x sqrt(8).
  EXPECT_EQ(b->growing_endpoints(),
            (std::vector<EndpointGrowth>{{"changes.list", "2026-03-01T09", 17, 4, 2.0, 8.0, 20}}));

  // This budget joins no shared pool and starts with an empty ledger, so its 19 hours are its
  // whole history, one short of what a growth row needs.
  auto fewer = new_forge_budget(5000, std::nullopt, clock.clock());
  history(fewer, 19);
  EXPECT_TRUE(fewer->growing_endpoints().empty());

  // With nothing this hour nothing grows.
  clock.advance(3600);
  EXPECT_TRUE(b->growing_endpoints().empty());
}

TEST(ClockText, TimeOfDayOnly) {
  EXPECT_EQ(clock_text(0), "00:00Z");
  // The 59 seconds are cut off, not rounded up to 07:06.
  EXPECT_EQ(clock_text(7 * 3600 + 5 * 60 + 59), "07:05Z");
  EXPECT_EQ(clock_text(86'400 + 23 * 3600), "23:00Z");
}

}  // namespace halvorix::forge::budget_reports_test
