/*
 * Process-wide store of one duration per key, held in a single mutex-guarded map that both
 * accessors reach through `durations()`.
 */
#include "daemon/service/pass/pass_durations.hpp"

#include <map>

#include <fmt/core.h>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

namespace detail_pass_durations {

// The function-local static is built on the first call, so callers in other translation units
// never meet an unconstructed map.
bound::Guarded<std::map<std::string, std::chrono::nanoseconds>>& durations() {
  static bound::Guarded<std::map<std::string, std::chrono::nanoseconds>> map{bound::leaf_lock_level};
  return map;
}

}  // namespace detail_pass_durations

std::string pass_duration_key(std::string_view home, std::string_view tenant) {
  return fmt::format("{}#{}", home, tenant);
}

void note_pass_duration(const std::string& key, std::chrono::nanoseconds duration) {
  (*detail_pass_durations::durations().lock())[key] = duration;
}

std::optional<std::chrono::nanoseconds> last_pass_duration(const std::string& key) {
  // The guard lives until return, so the value is copied out under the lock.
  auto map = detail_pass_durations::durations().lock();
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

}  // namespace halvorix::daemon
