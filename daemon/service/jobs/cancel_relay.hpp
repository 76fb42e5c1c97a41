#pragma once
// A run's cancellation passed on to the runs that depend on it: a thread
// that watches one `Cancel` (every 100 ms) and, once it holds a reason,
// cancels a second one and then each of a shared list with that reason. It
// ends when its run is done (the flag) or after relaying once.

#include <atomic>
#include <memory>
#include <vector>

#include "bound/guarded.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

struct CancelRelay {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  seam::Cancel watched;
  seam::Cancel second;
  std::shared_ptr<bound::Guarded<std::vector<seam::Cancel>>> more =
      std::make_shared<bound::Guarded<std::vector<seam::Cancel>>>(65535);
};

// The relay's thread body (an unnamed thread).
void cancel_relay_thread_main(CancelRelay relay);
// Starts it detached.
void start_cancel_relay(CancelRelay relay);

}  // namespace halvorix::daemon
