/*
 * Keeps the process's alarms in one guarded map that is never destroyed. `raise_install_alarm`
 * refreshes an entry and `install_alarms` filters by age when read; entries that are over stay in
 * the map until raised again.
 */
#include "daemon/boot/install_alarms.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

namespace detail_install_alarms {

struct Seen {
  AlarmNote alarm;
  uint64_t first = 0;
  uint64_t last = 0;
};

bound::Guarded<std::map<std::pair<std::string, std::string>, Seen>>& raised() {
  static auto* map = new bound::Guarded<std::map<std::pair<std::string, std::string>, Seen>>(bound::leaf_lock_level);
  return *map;
}

// With `last` at 1000, an alarm still counts at 1599 and is over at 1600. A `now` before `last` is
// not over, which also keeps the subtraction from wrapping.
bool over(const Seen& seen, uint64_t now) { return now > seen.last && now - seen.last >= kInstallAlarmSecs; }

}  // namespace detail_install_alarms

void raise_install_alarm(const AlarmNote& alarm, uint64_t now) {
  namespace d = detail_install_alarms;
  bool fresh = false;
  {
    auto map = d::raised().lock();
    auto [it, made] = map->try_emplace({alarm.name, alarm.subject}, d::Seen{alarm, now, now});
    fresh = made || d::over(it->second, now);
    if (fresh) it->second.first = now;
    it->second.alarm = alarm;
    it->second.last = now;
  }
  // Written after the map's lock is released, so a slow standard error doesn't hold up other
  // threads.
  if (fresh) {
    const std::string line = fmt::format("halvorix: alarm {} ({}): {}\n", alarm.name, alarm.subject, alarm.detail);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::vector<AlarmSince> install_alarms(uint64_t now) {
  namespace d = detail_install_alarms;
  std::vector<AlarmSince> out;
  auto map = d::raised().lock();
  for (const auto& [key, seen] : *map)
    if (!d::over(seen, now)) out.push_back(AlarmSince{seen.alarm, seen.first});
  return out;
}

}  // namespace halvorix::daemon
