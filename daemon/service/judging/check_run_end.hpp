#pragma once
// The end of a check run of the move judge, whether every result was read
// or the judge stopped reading early: machines still held are given back,
// checks nobody will read are cancelled with a reason, every check thread is
// joined, and the run is marked finished for whoever watches it.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "bound/guarded.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kRunEndedUnread = "the check run ended before it read this check";

// A job of the run that still holds a machine.
struct PendingJob {
  std::shared_ptr<exec::ComputeBackend> backend;
  exec::Lease lease;
};

// The run as its end sees it.
struct CheckRun {
  // One slot per check, in check order: its thread until its result is read.
  std::vector<std::optional<std::thread>> slots;
  std::vector<PendingJob> pending;
  seam::Cancel cancel;                                     // watched by every check of the run
  bound::Guarded<std::vector<seam::Cancel>> cancels{65535};  // the checks' own cancels
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  CheckRun() = default;
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;
  // Ends the run when nobody did.
  ~CheckRun();
};

// Releases the pending machines (failures dropped), cancels the run and
// every registered cancel when a result was left unread, joins every thread
// left in a slot, then sets the finished flag (release order).
void end_check_run(CheckRun& run);

}  // namespace halvorix::daemon
