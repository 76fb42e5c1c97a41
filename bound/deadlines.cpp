/*
 * Holds one process-wide Deadlines record behind a shared mutex and turns duration texts into
 * seconds. Readers copy the record under the shared lock and store_deadlines replaces it whole
 * under the exclusive one, so no reader sees half an update; an empty slot reads as the built-in
 * values. The parsing and the conversion touch no shared state.
 */
#include "bound/deadlines.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace halvorix::bound {

namespace detail_deadlines {

struct Slot {
  std::shared_mutex mu;
  std::optional<Deadlines> loaded;
};
Slot& slot() {
  static Slot* s = new Slot;  // readers may come from any thread until exit
  return *s;
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail_deadlines

Deadlines current_deadlines() {
  auto& s = detail_deadlines::slot();
  std::shared_lock lk(s.mu);
  return s.loaded.value_or(Deadlines{});
}

void store_deadlines(const Deadlines& deadlines) {
  auto& s = detail_deadlines::slot();
  std::unique_lock lk(s.mu);
  s.loaded = deadlines;
}

void forget_loaded_deadlines() {
  auto& s = detail_deadlines::slot();
  std::unique_lock lk(s.mu);
  s.loaded.reset();
}

std::chrono::nanoseconds seconds_as_duration(uint64_t secs) {
  constexpr uint64_t most = uint64_t(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  // The limit is 9223372036 s; one second more would overflow the signed 64-bit nanosecond count,
  // so it gives the maximum instead.
  if (secs > most) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(int64_t(secs));
}

Result<uint64_t> parse_duration_text(std::string_view text) {
  const std::string_view t = detail_deadlines::trim_space(text);
  auto bad = [&] { return fail("`{}`: write it as 90s, 45m or 2h", t); };
  if (t.size() < 2) return bad();
  uint64_t unit = 0;
  switch (t.back()) {
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return bad();
  }
  std::string_view digits = t.substr(0, t.size() - 1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, in a form that cannot itself overflow: n * 10 + d fits exactly
    // when n is at most (max - d) / 10.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return bad();
    n = n * 10 + d;
  }
  if (n != 0 && unit > std::numeric_limits<uint64_t>::max() / n) return fail("`{}`: too long to count in seconds", t);
  // "2h" gives 2 * 3600 = 7200.
  return n * unit;
}

}  // namespace halvorix::bound
