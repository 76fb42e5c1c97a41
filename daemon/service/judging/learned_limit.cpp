/*
 * Sorts a check's latest durations, doubles a high percentile of them and uses the result only
 * when it undercuts the deadline, returning the seconds with the sentence that explains them.
 */
#include "daemon/service/judging/learned_limit.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include <fmt/core.h>

namespace halvorix::daemon {

LearnedLimit learned_limit(std::span<const double> durations, uint64_t deadline_secs) {
  const size_t n = std::min(durations.size(), kLimitWindow);
  if (n < kLimitMinRuns)
    return {deadline_secs, fmt::format("its deadline of {} s (fewer than {} runs measured to learn its own)",
                                       deadline_secs, kLimitMinRuns)};
  // Durations come oldest first, so the tail holds the latest runs; sorting a copy leaves the
  // caller's data alone.
  std::vector<double> recent(durations.end() - static_cast<std::ptrdiff_t>(n), durations.end());
  // strong_order also ranks NaN, which a plain less-than would not, and std::sort needs a
  // consistent order.
  std::sort(recent.begin(), recent.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // For 50 runs this is ceil(49.5) = 50 and for 5 it is ceil(4.95) = 5, so within this window the
  // longest run is picked.
  const double rank = std::ceil(static_cast<double>(n) * kLimitPercentile);
  const size_t at = std::clamp<size_t>(static_cast<size_t>(rank), 1, n) - 1;
  const double p99 = recent[at];
  const double doubled = kLimitFactor * p99;
  uint64_t learned = 0;
  // Converting a double too large for uint64_t is undefined, so huge values become kNoDeadline
  // instead. Zero, negative and NaN results leave learned at 0, which the floor raises.
  if (std::isfinite(doubled) && doubled > 0)
    learned = doubled >= 1.8e19 ? kNoDeadline : static_cast<uint64_t>(std::ceil(doubled));
  else if (doubled > 0)  // +inf
    learned = kNoDeadline;
  if (learned <= kLimitFloorSecs) learned = kLimitFloorSecs;
  if (learned < deadline_secs)
    return {learned, fmt::format("its learned limit of {} s (the 99th percentile of its last {} runs, {:.0f} s, × {}, "
                                 "at least {} s)",
                                 learned, n, p99, kLimitFactor, kLimitFloorSecs)};
  return {deadline_secs,
          fmt::format("its deadline of {} s (its learned limit, {} s, is past it)", deadline_secs, learned)};
}

}  // namespace halvorix::daemon
