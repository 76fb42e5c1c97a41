#pragma once
// The program's one clock, its unique ids and its calendar days. Every time is
// whole seconds since 1970-01-01T00:00:00Z and every day is a UTC day
// "YYYY-MM-DD"; there is no time zone anywhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace halvorix::core {

// Now, in whole seconds (the sub-second part dropped); 0 before the epoch.
// Read under a clock watch, nothing the watch covers stands past now: what
// decides by the time reads a Clock. `where` is told to the watch's probe.
uint64_t now_unix_secs(const std::source_location& where = std::source_location::current());

// What was decided by the time on a thread while a watch lasts on it: the
// soonest second at which one of those decisions may come out otherwise.
// Something worked out while the watch lasted (and from inputs that are as
// they were) still stands until then. Watches nest: what an inner one notes,
// the outer ones note too. A worker thread doing part of the watched work
// carries the watch (`Carry`).
class ClockWatch {
 public:
  ClockWatch();
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // The soonest turn noted: none when nothing was decided by the time; 0
  // when something read a clock that cannot say when it turns (the
  // machine's clock read directly), so nothing worked out stands past now.
  std::optional<uint64_t> turns_at() const;

  // Notes a decision that may come out otherwise at `at`, in the watches of
  // this thread; `where` is the read's place, for the probe.
  static void note_turn(uint64_t at, const std::source_location& where = std::source_location::current());
  // Notes a read of the machine's clock outside a Clock.
  static void note_unwatched_read(const std::source_location& where = std::source_location::current());

  // Called on every turn noted while a watch lasts on the thread, with the
  // turn and where the clock was read; none by default. For finding what
  // reads the clock where nothing should turn soon.
  using Probe = void (*)(uint64_t at, const std::source_location& where);
  static std::atomic<Probe>& probe();

  // While one lasts on a thread, that thread's notes go to `watch` (and the
  // watches it is nested in); none: to no watch.
  class [[nodiscard]] Carry {
   public:
    explicit Carry(ClockWatch* watch);
    ~Carry();
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

   private:
    ClockWatch* before_;
  };
  // The innermost watch of this thread, or none: to hand to a worker.
  static ClockWatch* current();

 private:
  void note(uint64_t at);
  ClockWatch* outer_;
  std::atomic<uint64_t> soonest_{UINT64_MAX};
};

// A source of now for what decides by the time. The tenant service holds
// one and hands it to its judging: the program's clock in the daemon, one a
// test sets and moves in tests. Each read is noted in the thread's clock
// watches: a read of now turns at the next second (whatever is decided from
// it, a text or a stamp, may differ then); `reached` turns when the instant
// it asks of comes.
class Clock {
 public:
  virtual ~Clock() = default;
  // Now, in whole seconds, as now_unix_secs gives it.
  uint64_t now_secs(const std::source_location& where = std::source_location::current()) const {
    const uint64_t now = read_secs();
    ClockWatch::note_turn(now + 1, where);
    return now;
  }
  // Whether `at` has come (now >= at); while it has not, the answer turns
  // at `at`.
  bool reached(uint64_t at, const std::source_location& where = std::source_location::current()) const {
    if (read_secs() >= at) return true;
    ClockWatch::note_turn(at, where);
    return false;
  }
  // Now, in whole seconds, noting nothing: for a caller that notes the
  // turn of each decision it makes from it (`ClockWatch::note_turn`, as
  // `reached` does), where a walk compares many instants with one now.
  uint64_t unnoted_secs() const { return read_secs(); }

 protected:
  // Now, in whole seconds, noting nothing.
  virtual uint64_t read_secs() const = 0;
};
// The program's clock: now_unix_secs.
std::shared_ptr<const Clock> program_clock();

// A time read the first time it is asked for, then kept: a walk that may
// decide nothing by the time reads no clock, and so notes no turn.
template <class Read>
class ReadOnce {
 public:
  explicit ReadOnce(Read read) : read_(std::move(read)) {}
  uint64_t operator()() {
    if (!read_yet_) {
      value_ = read_();
      read_yet_ = true;
    }
    return value_;
  }

 private:
  Read read_;
  bool read_yet_ = false;
  uint64_t value_ = 0;
};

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
