/*
 * Divides a pool's remaining calls between live work, other tasks and one task, and words that
 * share as a note.
 */
#include "forge/task_budget.hpp"

#include <cmath>

#include <fmt/core.h>

namespace halvorix::forge {

TaskBudgetShare task_budget_share(const SharedPoolShare& pool, uint64_t held, uint64_t now, double peak) {
  TaskBudgetShare s;
  s.reserve_basis = pool.reserve.basis;
  s.reserve_text = pool.reserve.why;
  s.pool = pool;
  s.critical = pool.reserve.calls;
  s.left = pool.remaining;
  s.limit = pool.limit;
  s.live_seen = pool.remaining_known;
  s.held = held;
  // The negated test also turns a NaN peak into 0.
  if (!(peak > 0)) peak = 0;
  s.until = pool.reset && *pool.reset > now ? *pool.reset : now + 3600;
  // Twice the peak rate is kept: 0.25 a second over 1000 s keeps 500 calls, and 100 critical ones
  // make 600.
  const double live = std::ceil(2.0 * peak * static_cast<double>(s.until - now));
  s.kept = static_cast<uint64_t>(live) + s.critical;
  // Unsigned subtraction would wrap, so both steps stop at 0: 5000 left, 600 kept and 400 held
  // leave 4000.
  const uint64_t after_kept = s.left > s.kept ? s.left - s.kept : 0;
  s.left_for_task = after_kept > held ? after_kept - held : 0;
  s.peak_per_hour = static_cast<uint64_t>(std::llround(peak * 3600.0));
  return s;
}

std::string forge_budget_note(const TaskBudgetShare& s) {
  return fmt::format(
      "{} of {} calls left{}, {} kept for live work (its peak is {} an hour, and critical calls: {}) and {} held by "
      "other tasks, until {}",
      s.left, s.limit, s.live_seen ? "" : " (assumed: no live work has called this account yet)", s.kept,
      s.peak_per_hour, s.reserve_text, s.held, clock_text(s.until));
}

}  // namespace halvorix::forge
