/*
 * Gates the start of work with one locked count, a stop flag and the pause marker. Entering checks
 * the flag and marker and raises the count under the same lock that the swap check uses, so the
 * two cannot interleave.
 */
#include "daemon/boot/work_in_flight.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "bound/guarded.hpp"
#include "daemon/boot/pause_marker.hpp"

namespace halvorix::daemon {

namespace detail_work_in_flight {

bound::Guarded<uint64_t>& count() {
  // Allocated once and not freed, so threads still running during process exit can use the lock.
  static bound::Guarded<uint64_t>* c = new bound::Guarded<uint64_t>(bound::leaf_lock_level, 0);
  return *c;
}

// Nothing here clears it: once it is set, a caller in enter_work_after_pause keeps waiting.
std::atomic<bool> stopping{false};

}  // namespace detail_work_in_flight

void enter_work_after_pause(const std::filesystem::path& home) {
  for (;;) {
    {
      auto n = detail_work_in_flight::count().lock();
      if (!detail_work_in_flight::stopping.load() && !pause_marker_fresh(home)) {
        *n += 1;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool try_enter_work(const std::filesystem::path& home) {
  auto n = detail_work_in_flight::count().lock();
  if (detail_work_in_flight::stopping.load() || pause_marker_fresh(home)) return false;
  *n += 1;
  return true;
}

void leave_work() {
  auto n = detail_work_in_flight::count().lock();
  // An extra call at zero must not wrap the unsigned count.
  if (*n > 0) *n -= 1;
}

void hold_work_for_stop() { detail_work_in_flight::stopping.store(true); }

uint64_t work_in_flight() { return *detail_work_in_flight::count().lock(); }

bool quiet_for_swap(const std::filesystem::path& home) {
  auto n = detail_work_in_flight::count().lock();
  return pause_marker_fresh(home) && *n == 0;
}

}  // namespace halvorix::daemon
