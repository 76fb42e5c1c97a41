#pragma once
// A width limiter: runs one step over many items on up to its current width
// of worker threads at once and gives back one outcome per item, in item
// order. The width moves with the work: it halves (never below 1) when the
// caller's pressure test says so, and otherwise grows while each stretch of
// items finishes faster than the one before and shrinks when it does not.
//
// Each tenant service keeps one limiter for work bounded by its forge
// (`tenant_width`), starting at width 1. A step that throws counts as a
// panic: its item gets no outcome and the other items go on.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

struct TenantService;

struct WidthLimiter {
  explicit WidthLimiter(uint64_t start = 1) : total(start) {}
  // A plain mutex: held only for the arithmetic, never across a step.
  std::mutex mu;
  uint64_t total = 1;
  bool have_sample = false;
  double last_rate = 0;
  bool growing = true;
};

// The current width (read under the limiter's mutex).
uint64_t current_width(WidthLimiter& limiter);

// The width controller after a stretch of `finished` items that took
// `seconds`: pressed halves the width (at least 1) and turns to shrinking;
// otherwise the width moves by a quarter (at least 1) in its direction, and
// the direction flips when the stretch was not at least (1 + 0.5 / width)
// times as fast as the one before. Gives the new width.
uint64_t adjust_width(WidthLimiter& limiter, uint64_t finished, bool pressed, double seconds);

// Runs `step(i)` for every i below n, up to the width at once; after each
// stretch of as many items as were started together, the width is adjusted
// with `pressed()`. An outcome is none when its step threw.
std::vector<std::optional<Status>> run_within_width(size_t n, WidthLimiter& limiter,
                                                     const std::function<bool()>& pressed,
                                                     const std::function<Status(size_t)>& step);

// The tenant's limiter for forge-bound work.
WidthLimiter& tenant_width(TenantService& service);

}  // namespace halvorix::daemon
