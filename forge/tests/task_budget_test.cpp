// A task's share of a forge pool and the line that says so.

#include <gtest/gtest.h>

#include "forge/task_budget.hpp"

namespace halvorix::forge::task_budget_test {

// A pool of 5000 whose remaining count is known. The `why` text is made from the critical count,
// and the note below quotes it.
SharedPoolShare pool(uint32_t left, uint32_t critical, std::optional<uint64_t> reset) {
  SharedPoolShare p;
  p.remaining = left;
  p.limit = 5000;
  p.reset = reset;
  p.remaining_known = true;
  p.reserve.calls = critical;
  p.reserve.basis = "prior";
  p.reserve.why = fmt::format("{} kept to the reset", critical);
  return p;
}

TEST(TaskBudgetShare, KeptHeldAndLeft) {
  const uint64_t now = 1'700'000'000;
  struct Case {
    uint32_t left;
    uint32_t critical;
    std::optional<uint64_t> reset;
    uint64_t held;
    double peak;
    uint64_t kept, granted, until, per_hour;
  };
  // Kept is twice the peak over the seconds to the reset, plus the critical calls. Row two: 0.5 *
  // 600 * 2 + 100 = 700, and 5000 - 700 - 1000 held leaves 3300. Row four has an hour to go: 3600
  // / 7200 * 2 = 1 kept, and its hourly peak of 0.5 rounds to 1. The NaN peak counts as 0, so only
  // the 200 critical calls are kept.
  const Case cases[] = {
      {900, 10, now + 1000, 50, 0.5, 1010, 0, now + 1000, 1800},      // never below 0
      {5000, 100, now + 600, 1000, 0.5, 700, 3300, now + 600, 1800},  // live work and other runs
      {5000, 0, std::nullopt, 0, 0, 0, 5000, now + 3600, 0},          // unknown reset: an hour
      {5000, 0, now - 5, 0, 1.0 / 7200, 1, 4999, now + 3600, 1},      // a reset past; halves round away
      {100, 200, now + 60, 0, std::nan(""), 200, 0, now + 60, 0},     // a peak that is not a number
  };
  for (const Case& c : cases) {
    const TaskBudgetShare s = task_budget_share(pool(c.left, c.critical, c.reset), c.held, now, c.peak);
    EXPECT_EQ(s.kept, c.kept) << c.left << " " << c.peak;
    EXPECT_EQ(s.left_for_task, c.granted) << c.left;
    EXPECT_EQ(s.until, c.until);
    EXPECT_EQ(s.peak_per_hour, c.per_hour);
    EXPECT_EQ(s.held, c.held);
    EXPECT_EQ(s.critical, c.critical);
  }
}

TEST(TaskBudgetShare, TheNote) {
  const uint64_t now = 1'700'000'000;  // 22:13:20Z
  SharedPoolShare p = pool(4000, 20, now + 600);
  // Kept is 0.25 * 600 * 2 + 20 = 320. The end, 22:23:20, is shown cut to the minute.
  TaskBudgetShare s = task_budget_share(p, 30, now, 0.25);
  EXPECT_EQ(forge_budget_note(s),
            "4000 of 5000 calls left, 320 kept for live work (its peak is 900 an hour, and critical calls: 20 kept to "
            "the reset) and 30 held by other tasks, until 22:23Z");
  // An unknown count adds the words in brackets but still shows the 4000. The share is worked out
  // again because the note is made from the share, not the pool.
  p.remaining_known = false;
  s = task_budget_share(p, 0, now, 0);
  EXPECT_EQ(forge_budget_note(s),
            "4000 of 5000 calls left (assumed: no live work has called this account yet), 20 kept for live work (its "
            "peak is 0 an hour, and critical calls: 20 kept to the reset) and 0 held by other tasks, until 22:23Z");
}

}  // namespace halvorix::forge::task_budget_test
