#pragma once
// The program's one clock, its unique ids and its calendar days. Every time is
// whole seconds since 1970-01-01T00:00:00Z and every day is a UTC day
// "YYYY-MM-DD"; there is no time zone anywhere.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::core {

// Now, in whole seconds (the sub-second part dropped); 0 before the epoch.
uint64_t now_unix_secs();

// A source of now for what decides by the time. The tenant service holds
// one and hands it to its judging: the program's clock in the daemon, one a
// test sets and moves in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Now, in whole seconds, as now_unix_secs gives it.
  virtual uint64_t now_secs() const = 0;
};
// The program's clock: now_unix_secs.
std::shared_ptr<const Clock> program_clock();

// A fresh id "N-C": N the nanoseconds since the epoch, zero-padded to 24
// digits, C a process-wide call counter modulo 1,000,000, zero-padded to 6.
// Ids sort by creation time as plain bytes; 31 characters long.
std::string new_unique_id();

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
// Days since 1970-01-01 of a date (negative before it); a month or day out of
// its range rolls over into the next or the previous.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The date a count of days since 1970-01-01 falls on.
CivilDate civil_from_days(int64_t days);

// The UTC day of a time, "{:04}-{:02}-{:02}" (10000-01-01 after 9999).
std::string format_day(uint64_t secs);
// The UTC minute of a time, "{day}T{hh}:{mm}Z" (seconds cut off).
std::string format_utc_minute(uint64_t secs);

// 00:00:00 UTC of a day text; none when it does not read or lies before 1970.
// Separators are not looked at, month and day roll over, and anything after
// the tenth byte is ignored.
std::optional<uint64_t> day_start_secs(std::string_view day);

// The whole seconds a unique id encodes (its first 24 digits as nanoseconds).
std::optional<uint64_t> unique_id_secs(std::string_view id);

// The same as the clock functions above at a given instant, for callers that
// hold a time point already (and for tests of clocks before the epoch).
uint64_t unix_secs_at(std::chrono::system_clock::time_point t);
std::string unique_id_at(std::chrono::system_clock::time_point t);

}  // namespace halvorix::core
