#pragma once
// What a call costs: the time it takes and how far it raises the process's
// peak resident memory. For tests that bound a reader's cost on hostile
// input (the peak is the process's own high-water mark, so a call in a test
// program that peaked higher before shows less than it took).

#include <sys/resource.h>

#include <chrono>

namespace halvorix::testing {

struct Cost {
  std::chrono::milliseconds time{0};
  long peak_growth_mb = 0;
};

template <class F>
Cost cost_of(F&& f) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto began = std::chrono::steady_clock::now();
  f();
  Cost c;
  c.time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  c.peak_growth_mb = (after.ru_maxrss - before.ru_maxrss) / 1024;
  return c;
}

}  // namespace halvorix::testing
