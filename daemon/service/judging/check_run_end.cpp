#include "daemon/service/judging/check_run_end.hpp"

#include <algorithm>

namespace halvorix::daemon {

void end_check_run(CheckRun& run) {
  // 1. Machines still held go back.
  for (PendingJob& job : run.pending) {
    if (!job.backend) continue;
    try {
      job.backend->release(job.lease);
    } catch (...) {
      // A failing release does not stop the end.
    }
  }
  run.pending.clear();

  // 2. Checks nobody will read are told why.
  const bool unread = std::any_of(run.slots.begin(), run.slots.end(), [](const auto& s) { return s.has_value(); });
  if (unread) {
    run.cancel.cancel(kRunEndedUnread);
    auto cancels = run.cancels.lock();
    for (const seam::Cancel& c : *cancels) c.cancel(kRunEndedUnread);
  }

  // 3. Every thread still in a slot is joined, in slot order.
  for (auto& slot : run.slots) {
    if (slot && slot->joinable()) slot->join();
    slot.reset();
  }

  // 4. Finished: no check thread of this run is alive now.
  run.finished->store(true, std::memory_order_release);
}

CheckRun::~CheckRun() {
  if (!finished->load(std::memory_order_acquire)) end_check_run(*this);
}

}  // namespace halvorix::daemon
