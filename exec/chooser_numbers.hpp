#pragma once
// The number rules of backend choice: money in whole millionths, shown with
// three decimals; reals compared in a total order (a not-a-number after
// every number); reals made whole without wrapping.

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace halvorix::exec {

// Money of millionths in currency units with three decimals: "0.042".
inline std::string money_text(uint64_t micros) { return fmt::format("{:.3f}", double(micros) / 1e6); }

// -1, 0 or 1 as a is below, equal to or above b; a not-a-number is above
// every number and equal to another.
inline int total_compare(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : an ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// The larger of a real and a floor, a not-a-number giving the floor.
inline double at_least(double v, double floor) { return std::fmax(v, floor); }

// A real made whole upwards, within 0 and the largest count (a not-a-number is 0).
inline uint64_t ceil_count(double v) {
  if (!(v > 0)) return 0;
  const double c = std::ceil(v);
  return c >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(c);
}

// A product of counts that stops at the largest count.
inline uint64_t times_capped(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A sum of counts that stops at the largest count.
inline uint64_t plus_capped(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace halvorix::exec
