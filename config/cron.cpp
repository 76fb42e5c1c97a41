/*
 * Turns a five-field schedule into bit sets and searches them for firing times. Parsing reads each
 * field into a mask, folds the two spellings of Sunday together, and then runs the forward search
 * once to refuse a schedule that never fires. Both searches go day by day, skip days whose date
 * does not fit, and look through the minutes of a fitting day, so a long gap costs one test per
 * day.
 */
#include "config/cron.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "base/utf8.hpp"

namespace halvorix::config {

namespace detail_cron {

// Roughly 28 years, well beyond the eight that can separate two 29 Februaries, so a date that
// exists at all is found within the span.
constexpr int64_t kSpanDays = 10248;

// What one field accepts: its inclusive bounds and optional names. The first name stands for `lo`,
// the next for `lo` + 1, and so on.
struct Field {
  std::string_view label;
  uint32_t lo;
  uint32_t hi;
  const std::string_view* names;
  size_t name_count;
};

constexpr std::array<std::string_view, 12> kMonthNames{
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A whole number: at most one leading "+", then decimal digits only, within
// 32 bits. The error text is the cause shown under a refused value.
Result<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    v = v * 10 + uint64_t(c - '0');
    // Checked after every digit, so `v` is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot wrap.
    if (v > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  return uint32_t(v);
}

Result<uint32_t> read_value(std::string_view raw, const Field& f) {
  std::string text(raw);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (size_t i = 0; i < f.name_count; ++i)
    if (f.names[i] == text) return f.lo + uint32_t(i);
  auto n = parse_u32(text);
  if (!n)
    return fail(std::move(n.error())
                    .context(fmt::format("`{}` is not a {} ({}-{})", text, f.label, f.lo, f.hi)));
  if (*n < f.lo || *n > f.hi)
    return fail("{} {} is out of range ({}-{})", f.label, *n, f.lo, f.hi);
  return *n;
}

// Joins the comma-separated items into one mask. An empty item, as in `1,,2`, reaches read_value
// as empty text and is refused.
Result<uint64_t> read_field(std::string_view field, const Field& f) {
  uint64_t bits = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = field.find(',', pos);
    std::string_view item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                               : comma - pos);
    std::string_view base = item;
    uint32_t step = 1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      auto s = parse_u32(item.substr(slash + 1));
      if (!s || *s == 0) return fail("`{}`: a step is a whole number above 0", item);
      step = *s;
    }
    uint32_t low = 0, high = 0;
    if (base == "*") {
      low = f.lo;
      high = f.hi;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      HX_ASSIGN(low, read_value(base.substr(0, dash), f));
      HX_ASSIGN(high, read_value(base.substr(dash + 1), f));
    } else {
      HX_ASSIGN(low, read_value(base, f));
      // A lone value with a step runs on to the top of the field: `5/15` in minutes sets 5, 20, 35
      // and 50.
      high = step == 1 ? low : f.hi;
    }
    if (low > high) return fail("`{}`: a range runs low to high", item);
    // The counter is 64 bits wide because a step may be nearly 2^32, and a 32-bit sum could wrap
    // and never pass `high`.
    for (uint64_t v = low; v <= high; v += step) bits |= uint64_t(1) << v;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// C++ division rounds towards zero; this rounds down, so minute -1 falls on day -1 and not on day
// 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool day_fires(const CronSchedule& s, int64_t day) {
  const core::CivilDate date = core::civil_from_days(day);
  const unsigned month = date.month, dom = date.day;
  if (!(s.months >> month & 1)) return false;
  // Day 0, 1970-01-01, was a Thursday, hence the 4 with Sunday as 0. The second remainder handles
  // earlier days: day -5 gives -1, then 6, a Saturday.
  unsigned wd = unsigned(((day + 4) % 7 + 7) % 7);
  bool wd_in = s.weekdays >> wd & 1;
  bool dom_in = s.days >> dom & 1;
  if (s.days_any) return wd_in || s.weekdays_any;
  if (s.weekdays_any) return dom_in;
  // With both fields restricted either one is enough: `0 0 13 * 5` fires on every 13th and on
  // every Friday.
  return wd_in || dom_in;
}

bool minute_fires(const CronSchedule& s, int64_t minute_of_day) {
  return (s.hours >> (minute_of_day / 60) & 1) && (s.minutes >> (minute_of_day % 60) & 1);
}

}  // namespace detail_cron

Result<CronSchedule> parse_cron(std::string_view text) {
  using namespace detail_cron;
  auto fields = base::unicode_words(text);
  if (fields.size() != 5)
    return fail(
        "`{}` is not a cron schedule: five fields, minute hour day-of-month month day-of-week "
        "(`0 3 * * *`)",
        text);
  const Field minute{"minute", 0, 59, nullptr, 0};
  const Field hour{"hour", 0, 23, nullptr, 0};
  const Field dom{"day of the month", 1, 31, nullptr, 0};
  const Field month{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
  const Field weekday{"weekday", 0, 7, kDayNames.data(), kDayNames.size()};
  CronSchedule s;
  HX_ASSIGN(uint64_t wd, read_field(fields[4], weekday));
  HX_ASSIGN(s.minutes, read_field(fields[0], minute));
  HX_ASSIGN(uint64_t h, read_field(fields[1], hour));
  HX_ASSIGN(uint64_t d, read_field(fields[2], dom));
  HX_ASSIGN(uint64_t m, read_field(fields[3], month));
  // Sunday may be written 0 or 7, but day_fires tests only bits 0 to 6. `5-7` gives 0xE0, which
  // becomes 0x61: Friday, Saturday and Sunday.
  if (wd >> 7 & 1) wd = (wd & 0x7F) | 1;
  s.weekdays = uint8_t(wd);
  s.hours = uint32_t(h);
  s.days = uint32_t(d);
  s.months = uint16_t(m);
  s.days_any = fields[2].front() == '*';
  s.weekdays_any = fields[4].front() == '*';
  // Each field can be in range and still name no real date, as in `0 0 30 2 *`; only a search
  // shows that.
  if (!next_cron_time(s, 0)) return fail("`{}` never runs: no date has that day in that month", text);
  return s;
}

std::optional<int64_t> next_cron_time(const CronSchedule& s, int64_t t) {
  using namespace detail_cron;
  // The next whole minute, so a firing in the minute of `t` is not returned again: t = 90 lies in
  // minute 1 and the search starts at minute 2.
  const int64_t n = t / 60 + 1;
  const int64_t day0 = floor_div(n, 1440);
  const int64_t first = n - day0 * 1440;
  for (int64_t day = day0; day < day0 + kSpanDays; ++day) {
    if (!day_fires(s, day)) continue;
    for (int64_t m = day == day0 ? first : 0; m < 1440; ++m)
      if (minute_fires(s, m)) return day * 86400 + m * 60;
  }
  return std::nullopt;
}

std::optional<int64_t> last_cron_time(const CronSchedule& s, int64_t t) {
  using namespace detail_cron;
  const int64_t day0 = floor_div(t, 86400);
  const int64_t last = (t - day0 * 86400) / 60;
  for (int64_t day = day0; day > day0 - kSpanDays && day >= 0; --day) {
    if (!day_fires(s, day)) continue;
    // Unlike the forward search this includes the minute of `t`. Earlier days are read from 23:59,
    // minute 1439, downwards.
    for (int64_t m = day == day0 ? last : 1439; m >= 0; --m)
      if (minute_fires(s, m)) return day * 86400 + m * 60;
  }
  return std::nullopt;
}

}  // namespace halvorix::config
