#pragma once
// Five-field cron schedules of operator tasks (minute hour day-of-month month
// day-of-week), read once and searched in UTC minutes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::config {

struct CronSchedule {
  uint64_t minutes = 0;   // bit m: minute m of the hour (0-59)
  uint32_t hours = 0;     // bit h: hour h of the day (0-23)
  uint32_t days = 0;      // bit d: day d of the month (1-31)
  uint16_t months = 0;    // bit m: month m (1-12)
  uint8_t weekdays = 0;   // bit w: weekday w (0 Sunday - 6 Saturday)
  bool days_any = false;      // the day-of-month field began with "*"
  bool weekdays_any = false;  // the day-of-week field began with "*"
  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

Result<CronSchedule> parse_cron(std::string_view text);

// The start of the first firing minute after the minute holding t (Unix
// seconds), searched over 10,248 days; none when nothing fires in that span.
std::optional<int64_t> next_cron_time(const CronSchedule& s, int64_t t);
// The start of the latest firing minute at or before the minute holding t,
// searched back over 10,248 days but never before 1970-01-01.
std::optional<int64_t> last_cron_time(const CronSchedule& s, int64_t t);

}  // namespace halvorix::config
