#include "exec/log_cuts.hpp"

#include <algorithm>
#include <cstdio>

#include "bound/guarded.hpp"
#include "core/clock.hpp"

namespace halvorix::exec {

namespace detail_log_cuts {

bound::Guarded<std::vector<LogCut>>& cuts() {
  static auto* record = new bound::Guarded<std::vector<LogCut>>(65535);
  return *record;
}

uint64_t clock_or(uint64_t now) { return now != 0 ? now : core::now_unix_secs(); }

}  // namespace detail_log_cuts

void note_log_truncation(std::string_view log, uint64_t started, uint64_t dropped, uint64_t now) {
  now = detail_log_cuts::clock_or(now);
  auto record = detail_log_cuts::cuts().lock();
  for (LogCut& cut : *record)
    if (cut.log == log && cut.at >= started) {
      cut.at = now;
      cut.dropped = dropped;
      return;
    }
  std::fprintf(stderr, "%.*s: log truncated, %llu bytes dropped (the store volume is short of room)\n",
               static_cast<int>(log.size()), log.data(), static_cast<unsigned long long>(dropped));
  record->push_back(LogCut{std::string(log), now, dropped});
}

std::vector<LogCut> recent_log_cuts(uint64_t now) {
  now = detail_log_cuts::clock_or(now);
  const uint64_t cut_off = now > 86400 ? now - 86400 : 0;
  auto record = detail_log_cuts::cuts().lock();
  std::erase_if(*record, [&](const LogCut& c) { return c.at < cut_off; });
  return *record;
}

}  // namespace halvorix::exec
