/*
 * Reads the machine's clock, records for nested watches the soonest time noted under them, and
 * converts between seconds, civil dates and unique ids. The innermost watch sits in a thread-local
 * pointer and links outwards through outer_, so a noted time reaches the whole chain. A read
 * through now_unix_secs is noted as time 0, while ProgramClock reads the same clock without noting
 * anything. The date functions count days from 1970-01-01 and use floor division to stay right
 * below zero.
 */
#include "core/clock.hpp"

#include <atomic>
#include <limits>

#include <fmt/core.h>

namespace halvorix::core {

namespace detail_clock {

// Shared by all threads of the process, so that ids made at the same instant get different
// endings.
std::atomic<uint64_t> id_counter{0};

// Reads exactly the bytes [from, to) of text as a signed decimal: an optional
// sign, then digits filling the rest of the piece.
std::optional<int64_t> read_signed_piece(std::string_view text, size_t from, size_t to) {
  std::string_view piece = text.substr(from, to - from);
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // The callers pass at most four bytes, so v cannot overflow.
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when byte offset i of text starts a character (or is its end).
bool on_char_boundary(std::string_view text, size_t i) {
  return i == text.size() ||
         (i < text.size() && !is_utf8_continuation(static_cast<unsigned char>(text[i])));
}

// Rounds down where / rounds towards zero: -1 / 12 is 0, but floor_div(-1, 12) is -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace detail_clock

uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A time before 1970 gives 0; the cast would turn it into a huge number.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

uint64_t machine_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

// Returns a reference so that watches and Carry can replace the pointer. A new thread starts
// without a watch.
ClockWatch*& innermost_watch() {
  thread_local ClockWatch* watch = nullptr;
  return watch;
}

}  // namespace

uint64_t now_unix_secs(const std::source_location& where) {
  ClockWatch::note_unwatched_read(where);
  return machine_now_secs();
}

// Each watch restores the one it found, so watches must end in reverse order and on the thread
// that made them.
ClockWatch::ClockWatch() : outer_(innermost_watch()) { innermost_watch() = this; }
ClockWatch::~ClockWatch() { innermost_watch() = outer_; }

std::optional<uint64_t> ClockWatch::turns_at() const {
  const uint64_t soonest = soonest_.load(std::memory_order_acquire);
  // UINT64_MAX stands for no time noted.
  if (soonest == UINT64_MAX) return std::nullopt;
  return soonest;
}

void ClockWatch::note(uint64_t at) {
  for (ClockWatch* w = this; w; w = w->outer_) {
    uint64_t was = w->soonest_.load(std::memory_order_relaxed);
    // A failed exchange reloads was, so the loop ends once at is stored or another thread has
    // stored a time no later than it.
    while (at < was && !w->soonest_.compare_exchange_weak(was, at, std::memory_order_acq_rel)) {
    }
  }
}

void ClockWatch::note_turn(uint64_t at, const std::source_location& where) {
  ClockWatch* w = innermost_watch();
  // With no watch on this thread the probe is not called either.
  if (!w) return;
  w->note(at);
  if (const Probe p = probe().load(std::memory_order_acquire)) p(at, where);
}
void ClockWatch::note_unwatched_read(const std::source_location& where) { note_turn(0, where); }

std::atomic<ClockWatch::Probe>& ClockWatch::probe() {
  static std::atomic<Probe> p{nullptr};
  return p;
}

ClockWatch* ClockWatch::current() { return innermost_watch(); }

// Puts the given watch in place on the current thread, null included, until the Carry ends. The
// watch must outlive it.
ClockWatch::Carry::Carry(ClockWatch* watch) : before_(innermost_watch()) { innermost_watch() = watch; }
ClockWatch::Carry::~Carry() { innermost_watch() = before_; }

namespace detail_clock {

class ProgramClock final : public Clock {
 public:
  uint64_t read_secs() const override { return machine_now_secs(); }
};

}  // namespace detail_clock

std::shared_ptr<const Clock> program_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<detail_clock::ProgramClock>();
  return clock;
}

std::string unique_id_at(std::chrono::system_clock::time_point t) {
  unsigned __int128 nanos = 0;
  auto since = t.time_since_epoch();
  if (since.count() >= 0) {
    // Whole seconds and the remainder are converted apart and joined in 128 bits, so the
    // multiplication cannot overflow.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    nanos = static_cast<unsigned __int128>(static_cast<uint64_t>(secs.count())) * 1000000000u +
            static_cast<uint64_t>(sub.count());
  }
  // The counter is taken after the clock is read.
  uint64_t n = detail_clock::id_counter.fetch_add(1, std::memory_order_relaxed) % 1000000;
  // Digits come out lowest first and are copied in reverse below. A 128-bit number has at most 39
  // of them.
  char digits[40];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + static_cast<int>(nanos % 10));
    nanos /= 10;
  } while (nanos != 0);
  std::string out;
  out.reserve(31);
  // Padding to 24 digits makes ids sort as text by their time. One second and 5 ns at counter 7
  // give 1000000005 behind 14 zeros, then "-000007": 31 characters.
  for (int i = len; i < 24; ++i) out.push_back('0');
  while (len > 0) out.push_back(digits[--len]);
  out += fmt::format("-{:06}", n);
  return out;
}

std::string new_unique_id() { return unique_id_at(std::chrono::system_clock::now()); }

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Months from March, so that a leap day ends its year; 400-year eras.
  const int64_t y = year + detail_clock::floor_div(month - 3, 12);
  // March is 0 and February 11, so January 2024 becomes month 10 of 2023.
  const int64_t m = month - 3 - 12 * detail_clock::floor_div(month - 3, 12);
  const int64_t era = detail_clock::floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m: 0, 31 and 61 for March, April and May.
  const int64_t doy = (153 * m + 2) / 5 + day - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  // Day 0 shifted to 0000-03-01, in 400-year eras.
  const int64_t z = days + 719468;
  const int64_t era = detail_clock::floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so the last day of an era, 146096, falls in
  // year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their civil year is one higher.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_day(uint64_t secs) {
  const CivilDate c = civil_from_days(static_cast<int64_t>(secs / 86400));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_utc_minute(uint64_t secs) {
  // Seconds are dropped: 90061 gives "1970-01-02T01:01Z".
  const uint64_t in_day = secs % 86400;
  return fmt::format("{}T{:02}:{:02}Z", format_day(secs), in_day / 3600, (in_day % 3600) / 60);
}

std::optional<uint64_t> day_start_secs(std::string_view day) {
  using detail_clock::on_char_boundary;
  // Text after the tenth byte is ignored, so a full timestamp gives the start of its day.
  if (day.size() < 10) return std::nullopt;
  for (size_t cut : {size_t{0}, size_t{4}, size_t{5}, size_t{7}, size_t{8}, size_t{10}})
    if (!on_char_boundary(day, cut)) return std::nullopt;
  auto year = detail_clock::read_signed_piece(day, 0, 4);
  auto month = detail_clock::read_signed_piece(day, 5, 7);
  auto dom = detail_clock::read_signed_piece(day, 8, 10);
  if (!year || !month || !dom) return std::nullopt;
  // Month and day go through unchecked and roll over.
  const int64_t days = days_from_civil(*year, *month, *dom);
  // For example, "2023-02-31" counts as 3 March. A day before 1970 gives nothing, as the result is
  // unsigned.
  if (days < 0) return std::nullopt;
  return static_cast<uint64_t>(days) * 86400;
}

// Reverses unique_id_at down to the second: the first 24 characters are read as nanoseconds, and
// what follows them is not looked at.
std::optional<uint64_t> unique_id_secs(std::string_view id) {
  if (id.size() < 24 || !detail_clock::on_char_boundary(id, 24)) return std::nullopt;
  std::string_view digits = id.substr(0, 24);
  if (digits[0] == '+') digits.remove_prefix(1);
  unsigned __int128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned __int128 secs = v / 1000000000u;
  if (secs > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(secs);
}

}  // namespace halvorix::core
