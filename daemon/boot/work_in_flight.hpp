#pragma once
// The count of work in flight in this process: check jobs and task attempts
// count themselves in while they run, and an update swaps the daemon in only
// while a fresh pause or drain marker holds new work back and none is in
// flight. Work waits to enter while a marker is fresh.
// Calls the pause markers (pause_marker.hpp); called by the check jobs, the
// task attempts and the health answer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace halvorix::daemon {

// Waits while a fresh pause or drain marker exists in the home (looking
// every 100 ms, the count's lock released), then counts one more unit of
// work in flight. The marker is looked at under the count's lock, so a swap
// that found the daemon quiet never meets work that entered after.
void enter_work_after_pause(const std::filesystem::path& home);
// The same without waiting: false (nothing counted) while a fresh pause or
// drain marker exists or the daemon is stopping.
bool try_enter_work(const std::filesystem::path& home);
// One less, never below zero.
void leave_work();
uint64_t work_in_flight();

// From now on no work enters, whatever the markers say: the daemon is
// stopping, and the work it ended is taken up by the next daemon.
void hold_work_for_stop();

// True when an update may swap the daemon in now: a fresh pause or drain
// marker exists and no work is in flight (both read under the count's lock).
bool quiet_for_swap(const std::filesystem::path& home);

// A unit of work counted in flight: released once, by release() or at the
// guard's end, whichever comes first, from any thread.
class WorkGuard {
 public:
  WorkGuard() = default;  // disarmed
  static WorkGuard entered() { return WorkGuard(true); }
  WorkGuard(WorkGuard&& other) noexcept : armed_(other.armed_.exchange(false)) {}
  WorkGuard& operator=(WorkGuard&& other) noexcept {
    if (this != &other) {
      release();
      armed_.store(other.armed_.exchange(false));
    }
    return *this;
  }
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
  ~WorkGuard() { release(); }
  void release() {
    if (armed_.exchange(false)) leave_work();
  }
  bool armed() const { return armed_.load(); }

 private:
  explicit WorkGuard(bool armed) : armed_(armed) {}
  std::atomic<bool> armed_{false};
};

}  // namespace halvorix::daemon
