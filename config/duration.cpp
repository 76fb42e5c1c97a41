// Duration texts.

#include "config/duration.hpp"

namespace halvorix::config {

namespace detail_duration {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail_duration

// Takes a single unit from the last letter, so `45m` gives 2700, while `1h30m` is refused at the
// `h` among its digits.
Result<uint64_t> parse_deadline_secs(std::string_view text) {
  std::string_view t = detail_duration::trim(text);
  auto shape = [&] { return fail("deadline `{}`: write it as 90s, 45m or 2h", t); };
  if (t.empty()) return shape();
  uint64_t unit = 0;
  switch (t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return shape();
  }
  std::string_view digits = t.substr(0, t.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return shape();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return shape();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. A number too big for
    // 64 bits gets the shape message; the one about length is for a number that fits until the
    // unit is applied.
    if (n > (UINT64_MAX - d) / 10) return shape();
    n = n * 10 + d;
  }
  if (n > UINT64_MAX / unit) return fail("deadline `{}`: too long to count in seconds", t);
  uint64_t secs = n * unit;
  // Tested on the result, so `0s`, `0m` and `0h` all end here.
  if (secs == 0) return fail("deadline `{}` is zero", t);
  return secs;
}

}  // namespace halvorix::config
