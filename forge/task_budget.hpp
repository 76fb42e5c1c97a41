#pragma once
// A task's share of a forge API pool: the calls kept for live work until the
// pool resets, those other tasks hold, and what is left for the task, with the
// one line that says so (shown while a task waits on the budget, or runs with
// no forge calls).

#include <cstdint>
#include <string>

#include "forge/budget.hpp"

namespace halvorix::forge {

struct TaskBudgetShare {
  std::string reserve_basis;  // "learned" or "prior"
  std::string reserve_text;   // begins with the number of critical calls kept
  SharedPoolShare pool;       // the pool's state as it was read
  uint32_t critical = 0;      // calls the pool keeps for critical work
  uint64_t left_for_task = 0;
  uint64_t until = 0;  // when the share ends, seconds since the epoch
  uint64_t kept = 0;   // calls kept for live work, the critical ones included
  uint64_t held = 0;   // calls held by other tasks
  uint64_t peak_per_hour = 0;
  uint32_t left = 0;  // calls left in the pool's window
  uint32_t limit = 0;
  bool live_seen = false;  // whether live work has called through the account
};

// `held` is what the other running tasks of the account hold, `peak` the live
// work's peak in calls a second.
TaskBudgetShare task_budget_share(const SharedPoolShare& pool, uint64_t held, uint64_t now, double peak);

// "{left} of {limit} calls left, {kept} kept for live work (...) and {held}
// held by other tasks, until HH:MMZ".
std::string forge_budget_note(const TaskBudgetShare& share);

}  // namespace halvorix::forge
