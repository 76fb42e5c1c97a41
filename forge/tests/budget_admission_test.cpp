/*
 * Checks which forge calls the budget lets through, holds back or retries, and what a held call's
 * error says. The fixture feeds a pool's state in as rate-limit headers, sends calls through
 * admit_forge_call to a scripted transport and moves a fake clock by hand, so waits and resets
 * come out as exact numbers. A refusal shows as an error and in the ledger's refused count, not
 * among the requests the transport was sent. Scripted answers without rate headers leave the
 * pool's figures where the test put them while calls go through.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "forge/budget.hpp"
#include "forge/tests/budget_fakes.hpp"
#include "seam/held.hpp"
#include "seam/why.hpp"

namespace halvorix::forge::budget_admission_test {

using namespace budget_fakes;

struct Admission : ::testing::Test {
  FakeClock clock;
  // Shares its time with clock, which must therefore be declared first; later moves of clock reach
  // the budget.
  BudgetHandle b = new_forge_budget(5000, std::nullopt, clock.clock());
  ScriptedTransport t;

  // The shared records last for the whole process, so a fresh key keeps one test's pools out of
  // the next.
  Admission() { b->join_shared_pools(fresh_key()); }

  // Teaches the budget the state of a pool from a forge answer.
  void pool(std::string_view name, uint32_t remaining, uint64_t reset_in, uint32_t limit = 5000) {
    // The reset header is an absolute unix time, so reset_in is added to the current fake time.
    b->learn_from_answer(name, answer(200, {{"x-ratelimit-remaining", std::to_string(remaining)},
                                            {"x-ratelimit-limit", std::to_string(limit)},
                                            {"x-ratelimit-reset", std::to_string(clock.now() + reset_in)}}));
  }
  Result<TransportAnswer> call(WorkClass cls, const char* url = core_url, std::string endpoint = "change.read") {
    return admit_forge_call(*b, t, cls, endpoint, get(url));
  }
  Counts counted() {
    Counts total;
    for (const auto& [_, c] : b->ledger_snapshot()) total += c;
    return total;
  }
};

TEST_F(Admission, SpentPoolRefusesEvenCriticalWorkUntilTheReset) {
  pool("core", 0, 900);
  auto r = call(WorkClass::critical);
  ASSERT_FALSE(r);
  const seam::Held* h = seam::find_held(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->caller, "change.read");
  EXPECT_EQ(h->until, clock.now() + 900);
  EXPECT_EQ(h->why, "is held: the forge's core pool is spent and it refuses every call until it refills");
  EXPECT_TRUE(t.sent.empty());
  EXPECT_EQ(counted().refused, 1u);
  // The other pool is not spent; after the reset this one refills.
  EXPECT_TRUE(call(WorkClass::critical, graphql_url));
  // Reaching the reset exactly is enough: the pool counts as refilled without a new answer.
  clock.advance(900);
  EXPECT_TRUE(call(WorkClass::critical));
}

TEST_F(Admission, CoolDownHoldsEveryClassAndEnds) {
  // The 300 s cool-down starts with this answer; 40 s later each class is told that 260 s are
  // left.
  t.script = {answer(429, {{"retry-after", "300"}, {"x-ratelimit-remaining", "0"}}, "")};
  auto first = call(WorkClass::critical);  // no retry: no calls remain
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(t.sent.size(), 1u);
  t.script = {answer(200)};
  clock.advance(40);
  EXPECT_TRUE(call(WorkClass::routine, graphql_url));  // the other pool is not cooling
  for (WorkClass cls : {WorkClass::critical, WorkClass::routine, WorkClass::bulk, WorkClass::harvest}) {
    auto r = call(cls);
    ASSERT_FALSE(r) << work_class_word(cls);
    const seam::Held* h = seam::find_held(r.error());
    ASSERT_NE(h, nullptr) << work_class_word(cls);
    EXPECT_EQ(h->why, "is held: the forge is rate limiting (cooling down)");
    EXPECT_EQ(h->until, clock.now() + 260);
  }
  ASSERT_TRUE(b->longest_cooldown());
  EXPECT_EQ(*b->longest_cooldown(), std::chrono::seconds(260));
  clock.advance(260);
  EXPECT_FALSE(b->longest_cooldown());
  // The 429 gave a remaining count of 0 but no reset, and once the cool-down ends that count holds
  // nothing back.
  EXPECT_TRUE(call(WorkClass::critical));
}

TEST_F(Admission, LiveWorkIsAdmittedAndCountedAsCritical) {
  pool("core", 100, 3600);  // far below the reserve for critical work
  {
    auto r = call(WorkClass::routine);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("yields to critical work: 100 of core left"), std::string::npos);
  }
  auto live = seam::take_why();
  ASSERT_TRUE(call(WorkClass::routine));
  ASSERT_TRUE(call(WorkClass::bulk));
  // Both calls land in the first counter, the one for critical work; the refused call left no
  // demand.
  EXPECT_EQ(b->shared()->demand["core"][clock.now() / 600], (SlotCounts{2, 0, 0, 0}));
}

TEST_F(Admission, GuestReadsOnlyAboveItsShare) {
  auto guest = new_guest_budget(5000, std::nullopt, 0.5, clock.clock());
  guest->join_shared_pools(fresh_key());
  auto g_call = [&](WorkClass cls, const char* url) { return admit_forge_call(*guest, t, cls, "x", get(url)); };
  // graphql: non-critical work is held whatever is left.
  auto r = g_call(WorkClass::routine, graphql_url);
  ASSERT_FALSE(r);
  EXPECT_EQ(seam::find_held(r.error())->why, "is held: a guest reads only above its share of graphql (100% left)");
  EXPECT_TRUE(g_call(WorkClass::critical, graphql_url));
  // core: held below the share only.
  guest->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "2000"}, {"x-ratelimit-limit", "5000"}}));
  r = g_call(WorkClass::bulk, core_url);
  ASSERT_FALSE(r);
  EXPECT_EQ(seam::find_held(r.error())->why, "is held: a guest reads only above its share of core (40% left)");
  EXPECT_EQ(seam::find_held(r.error())->until, std::nullopt);
  // Without a limit header the 5000 learned before still stands, so 3000 is 60% and above the
  // share.
  guest->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "3000"}}));
  EXPECT_TRUE(g_call(WorkClass::routine, core_url));
}

TEST(Reserve, PriorUntilTwentyWindowsThenTheirPercentile) {
  // Starting on a slot boundary makes the time to the reset a whole number of 600 s windows: 1800
  // s is exactly 3.
  const uint64_t now = 1'700'000'400;  // a slot start
  const uint64_t slot = now / 600;
  PoolDemand twelve;
  for (uint64_t i = 1; i <= 12; ++i) twelve[slot - i] = {90, 5, 0, 0};
  // The running slot is reported as demand_now, 7 critical calls, but is not one of the 12
  // samples.
  twelve[slot] = {7, 1, 0, 0};

  Reserve r = compute_reserve(&twelve, WorkClass::routine, 5000, true, now + 1800, now);
  EXPECT_EQ(r.basis, "prior");
  // Rounded up from 320 / 3 = 106.67. The total is not built from the rounded figure, or it would
  // be 3 * 107 = 321.
  EXPECT_EQ(r.per_window, 107u);
  EXPECT_EQ(r.windows, 3u);
  EXPECT_EQ(r.calls, 320u);
  EXPECT_EQ(r.samples, 12u);
  EXPECT_EQ(r.demand_now, 7u);
  EXPECT_EQ(r.why,
            "320 kept to the reset: 107 calls a window for 3 windows, a prior measured on Halvorix's own install, "
            "until 20 windows of this pool are measured (12 so far)");
  // Bulk yields to critical and routine work alike, so more is kept: 745 / 3 = 248.33, rounded up
  // to 249.
  Reserve bulk = compute_reserve(&twelve, WorkClass::bulk, 5000, true, now + 1800, now);
  EXPECT_EQ(bulk.per_window, 249u);
  EXPECT_EQ(bulk.calls, 745u);
  // A measured window above the prior's need wins; the reset unknown means an hour.
  twelve[slot - 3] = {500, 0, 0, 0};
  // An hour is 6 windows, so one busy window of 500 is enough to keep 6 * 500 = 3000.
  Reserve big = compute_reserve(&twelve, WorkClass::routine, 5000, false, 0, now);
  EXPECT_EQ(big.per_window, 500u);
  EXPECT_EQ(big.windows, 6u);
  EXPECT_EQ(big.calls, 3000u);
  EXPECT_EQ(compute_reserve(&twelve, WorkClass::routine, 1000, false, 0, now).calls, 1000u);  // at most the limit
  // Critical work yields to no other class, so nothing is kept from it; a null demand record is
  // accepted.
  EXPECT_EQ(compute_reserve(nullptr, WorkClass::critical, 5000, true, now + 1, now).calls, 0u);

  struct Case {
    uint64_t windows;
    uint64_t per_window;
  };
  // The windows hold 1, 2, ... n critical calls, so the p95 can be read off by rank, rounded up:
  // 0.95 * 20 = 19 gives the 19th value, 0.95 * 21 = 19.95 the 20th.
  for (Case c : {Case{20, 19}, Case{21, 20}}) {
    PoolDemand d;
    for (uint64_t i = 1; i <= c.windows; ++i) d[slot - i] = {i, 1000, 0, 0};  // routine calls: not a critical need
    Reserve learned = compute_reserve(&d, WorkClass::routine, 5000, true, now + 1200, now);
    EXPECT_EQ(learned.basis, "learned");
    EXPECT_EQ(learned.per_window, c.per_window);
    EXPECT_EQ(learned.calls, c.per_window * 2);
    EXPECT_EQ(learned.why, fmt::format("{} kept to the reset: {} calls a window (the p95 of {} windows measured) "
                                       "for 2 windows",
                                       c.per_window * 2, c.per_window, c.windows));
  }
}

TEST_F(Admission, YieldingCallsSayToWhomAndUntilWhen) {
  pool("core", 300, 1800);
  auto r = call(WorkClass::routine);
  ASSERT_FALSE(r);
  const seam::Held* h = seam::find_held(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->why,
            "yields to critical work: 300 of core left, 320 kept to the reset: 107 calls a window for 3 windows, "
            "a prior measured on Halvorix's own install, until 20 windows of this pool are measured (0 so far) "
            "(prior)");
  // 300 left is short of the 320 kept for 3 windows but covers the 213 or so for 2, so the wait
  // ends 1200 s before the reset and not at it.
  EXPECT_EQ(h->until, clock.now() + 1800 - 2 * 600);
  EXPECT_EQ(r.error().message(), fmt::format("waiting for the forge budget until {}: change.read {}",
                                             clock_text(*h->until), h->why));
  r = call(WorkClass::bulk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(seam::find_held(r.error())->why.starts_with("yields to critical and routine work: 300 of core left, 745"));
  // Bulk keeps about 248 calls a window: 300 left cannot cover the 497 for 2 windows but covers 1,
  // so it waits 600 s longer than routine work.
  EXPECT_EQ(seam::find_held(r.error())->until, clock.now() + 1800 - 1 * 600);
  EXPECT_TRUE(call(WorkClass::critical));
  // The fields are calls, not_modified, refused, unchanged and saved: one call went out and two
  // were refused.
  EXPECT_EQ(counted(), (Counts{1, 0, 2, 0, 0}));
}

TEST_F(Admission, RoutinePaceShareIsAtLeastTenCallsATenMinutes) {
  pool("core", 700, 3600);  // 60 above the reserve: a fair allowance of 10
  // The share is kept per repo, so the calls need one named. The 60 spare calls over the 6 windows
  // to the reset make 10 each.
  auto guard = seam::push_why("pass", "o/r", "");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(call(WorkClass::routine)) << i;  // up to 9 of its own before
  auto r = call(WorkClass::routine);
  ASSERT_FALSE(r);
  const seam::Held* h = seam::find_held(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->why, "yields: o/r has had its share of the pace (700 of core left)");
  // The ten calls were made at the same instant, so they leave the ten-minute window together, 600
  // s from now.
  EXPECT_EQ(h->until, clock.now() + 600);
  {
    // Another repo has its own share; a call without a repo has none to use up.
    auto other = seam::push_why("pass", "o/other", "");
    EXPECT_TRUE(call(WorkClass::routine));
  }
  // A thread that names no repo has no share to use up.
  bool went = false;
  // The why pushed above belongs to the main thread, so this one has no repo. Joining first makes
  // it right to read went.
  std::thread([&] { went = call(WorkClass::routine).has_value(); }).join();
  EXPECT_TRUE(went);
  clock.advance(601);
  EXPECT_TRUE(call(WorkClass::routine));
}

TEST_F(Admission, APaceShareCountsOnlyRecentCallsWhenTheClockWentBack) {
  const uint64_t start = clock.now();
  // 50 spare calls over 6 windows would be 8 each, so the least share of ten applies.
  pool("core", 690, 3600);  // 50 above the reserve: an allowance of 10 from here to the reset
  auto guard = seam::push_why("pass", "o/r", "");
  // Moves the unix time only, so this call is noted at 300 s before the clock steps back.
  clock.set(start + 300);
  ASSERT_TRUE(call(WorkClass::routine));
  // Calls noted behind a later one: the first of them to leave the window
  // stands behind one that is still in it.
  clock.set(start);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(call(WorkClass::routine)) << i;
  ASSERT_FALSE(call(WorkClass::routine)) << "ten calls of its own within the window";
  // The window now reaches back to 100 s, so the nine calls at 0 s are out, though they were noted
  // after the one at 300 s. A cleanup that stopped at the first recent entry would still count all
  // ten.
  clock.set(start + 700);
  EXPECT_TRUE(call(WorkClass::routine)) << "only the call at 300 s is recent";
  EXPECT_EQ(b->pool_view("core").last_10m, 2u);
}

TEST_F(Admission, HarvestIsPacedToLeaveLiveWorkItsNeed) {
  // 900 left with 1,580 kept for live work: wait for the reset.
  pool("core", 900, 1800);
  // 700 calls by others in 1000 s is 0.7 a second; over the 1800 s to the reset that makes 1260,
  // on top of the reserve of 320.
  b->with_pool("core", [](PoolRecord& rec) { rec.others.push_back(OtherCalls{0, 700, 1000}); });
  EXPECT_EQ(b->kept_for_live_work("core"), 320u + 1260u);
  EXPECT_EQ(b->forge_pool_state("core"), (std::pair<uint64_t, bool>{1800, false}));
  auto r = call(WorkClass::harvest, core_url, "history.runs");
  ASSERT_FALSE(r);
  // A paced harvest gets a plain error with no Held in it, unlike the refusals of the other
  // classes.
  EXPECT_EQ(seam::find_held(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), fmt::format("harvest paced: history.runs waits 1800s (900 of core left; 1580 kept "
                                             "for live work to {})",
                                             clock_text(clock.now() + 1800)));
  EXPECT_TRUE(t.sent.empty());
}

TEST_F(Admission, HarvestSpendsAreWindowedAndGraphqlCostsCount) {
  // The allowance is what lies above the reserve, spread over the windows: (5000 - 640) / 6 = 726.
  pool("graphql", 5000, 3600);  // kept 640: 726 calls a ten minutes
  t.script = {answer(200, {}, R"({"data":{"rateLimit":{"cost":700}}})")};
  ASSERT_TRUE(call(WorkClass::harvest, graphql_url, "changes.list"));
  // 700 spent is still under 726, so the pool is open; the number beside it is then the time to
  // the reset.
  EXPECT_EQ(b->forge_pool_state("graphql"), (std::pair<uint64_t, bool>{3600, true}));
  clock.advance(100);
  t.script = {answer(200, {}, R"({"data":{"rateLimit":{"cost":60}}})")};
  ASSERT_TRUE(call(WorkClass::harvest, graphql_url, "changes.list"));
  // 760 noted, 747 allowed with 3,500 s to the reset: open again once the
  // first 700 leave the window.
  EXPECT_EQ(b->forge_pool_state("graphql"), (std::pair<uint64_t, bool>{500, false}));
  auto r = call(WorkClass::harvest, graphql_url, "changes.list");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("harvest paced: changes.list waits 500s (5000 of graphql left; 640"));
  clock.advance(501);
  // Only the 60 is still in the window. The script's last answer repeats, so this call costs 60 as
  // well.
  EXPECT_TRUE(call(WorkClass::harvest, graphql_url, "changes.list"));
  EXPECT_EQ(b->shared()->spent["graphql"], 700u + 60u + 60u);
}

TEST_F(Admission, CriticalWorkRetriesOnceAfterAShortCoolDown) {
  struct Case {
    const char* retry_after;
    const char* remaining;
    size_t sends;
  };
  // A retry needs both a short cool-down, 60 s but not 121 s, and calls left in the pool.
  for (Case c : {Case{"60", "5", 2}, Case{"121", "5", 1}, Case{"60", "0", 1}}) {
    // Each case gets its own clock, budget and transport, since a cool-down left by one would hold
    // back the next.
    FakeClock clk;
    auto budget = new_forge_budget(5000, std::nullopt, clk.clock());
    ScriptedTransport tr;
    tr.script = {answer(429, {{"retry-after", c.retry_after}, {"x-ratelimit-remaining", c.remaining}}, ""),
                 answer(200, {}, "ok")};
    auto r = admit_forge_call(*budget, tr, WorkClass::critical, "change.merge",
                              TransportRequest{"PUT", core_url, "{}", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(tr.sent.size(), c.sends) << c.retry_after << " " << c.remaining;
    EXPECT_EQ(r->status, c.sends == 2 ? 200 : 429);
    // The wait before a retry goes through the fake clock's sleep, so it is recorded and takes no
    // real time.
    EXPECT_EQ(clk.s->slept.size(), c.sends - 1);
    Counts total;
    for (const auto& [_, n] : budget->ledger_snapshot()) total += n;
    EXPECT_EQ(total.calls, 1u);  // the call is counted once
  }
  // Routine work is not retried.
  t.script = {answer(429, {{"retry-after", "5"}}, ""), answer(200)};
  ASSERT_TRUE(call(WorkClass::routine));
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST_F(Admission, TransportErrorsPassUncounted) {
  // With no answer from the forge there is nothing to count: the error reaches the caller
  // unchanged, and ledger and journal stay empty.
  t.script = {fail("connecting to forge.test: refused")};
  auto r = call(WorkClass::critical);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connecting to forge.test: refused");
  EXPECT_TRUE(b->ledger_snapshot().empty());
  EXPECT_TRUE(b->shared()->journal.empty());
}

}  // namespace halvorix::forge::budget_admission_test
