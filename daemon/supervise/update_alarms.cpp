/*
 * Turns the newest release held for the operator into a single alarm, or into none when updates
 * are off or nothing is held.
 */
#include "daemon/supervise/update_alarms.hpp"

#include <ctime>

#include <fmt/core.h>

#include "daemon/supervise/update_mode.hpp"

namespace halvorix::daemon {

std::vector<Alarm> update_alarms(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                 std::string_view running) {
  // Checked first, so that no release is looked for when updates are off.
  if (read_update_mode(home).mode == UpdateModeWord::off) return {};
  const auto held = newest_held_release(home, keys, running);
  if (!held) return {};
  std::string released;
  if (held->released_at) {
    const std::time_t t = static_cast<std::time_t>(*held->released_at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The date is in
    // UTC.
    released = fmt::format(", released {:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  return {Alarm{"update.available", held->version,
                fmt::format("Update available: v{} → v{}{}. Changes: {}. Install it with Update now on "
                            "/operator/updates, or `halvorix update now`.",
                            running, held->version, released, held->changelog)}};
}

}  // namespace halvorix::daemon
