/*
 * Keeps one process-wide table from a place's key to the instant of its latest wait.
 * Non-background requests write to it through mark_wait; background_wait_note reads it through
 * recent_wait, which also does the clearing out, so old marks go when somebody asks and not on a
 * timer.
 */
#include "exec/waiting_work.hpp"

#include <map>
#include <string>

#include <fmt/core.h>

#include "bound/guarded.hpp"

namespace halvorix::exec {

namespace detail_waiting_work {

bound::Guarded<std::map<std::string, WaitInstant, std::less<>>>& marks() {
  static auto* m = new bound::Guarded<std::map<std::string, WaitInstant, std::less<>>>(bound::leaf_lock_level);  // lives as long as the process
  return *m;
}

// Whole seconds since the instant, rounded down; 0 for one in the future.
int64_t age_secs(WaitInstant at, WaitInstant now) {
  if (now <= at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
}

}  // namespace detail_waiting_work

void mark_wait(std::string_view key, const JobNeed& request, WaitInstant at) {
  if (request.background) return;
  auto m = detail_waiting_work::marks().lock();
  auto it = m->find(key);
  if (it == m->end()) m->emplace(std::string(key), at);
  else it->second = at;
}

std::optional<WaitInstant> recent_wait(std::string_view key, WaitInstant now) {
  auto m = detail_waiting_work::marks().lock();
  // The sweep covers the whole table, so marks of places nobody asks about again go too. Ages are
  // rounded down: 59.9 s counts as 59 and stays, 60 s goes.
  for (auto it = m->begin(); it != m->end();)
    if (detail_waiting_work::age_secs(it->second, now) >= kWaitMarkLife.count()) it = m->erase(it);
    else ++it;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> background_wait_note(std::string_view name, std::string_view key, WaitInstant now) {
  // Both calls get the same `now`, so a note's age is between 0 and 59.
  const std::optional<WaitInstant> at = recent_wait(key, now);
  if (!at) return std::nullopt;
  return fmt::format("{}: other work has waited for it for {} s, and background work takes only capacity nothing else wants",
                     name, detail_waiting_work::age_secs(*at, now));
}

}  // namespace halvorix::exec
