#pragma once
// Waiting in tests for something another thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace halvorix::testing {

// Asks `cond` every 5 ms for up to `limit`; true when it came true.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace halvorix::testing
