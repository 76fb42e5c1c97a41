/*
 * Polls one cancellation from a detached thread that owns its relay, whose shared pointers keep
 * the flag and list alive without the caller.
 */
#include "daemon/service/jobs/cancel_relay.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

namespace halvorix::daemon {

void cancel_relay_thread_main(CancelRelay relay) {
  for (;;) {
    // Tested before the reason, so a run already done relays nothing, even a reason set during the
    // sleep.
    if (relay.done->load()) return;
    if (auto reason = relay.watched.reason()) {
      relay.second.cancel(*reason);
      auto more = relay.more->lock();
      for (const seam::Cancel& c : *more) c.cancel(*reason);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void start_cancel_relay(CancelRelay relay) {
  try {
    std::thread([relay = std::move(relay)]() mutable { cancel_relay_thread_main(std::move(relay)); }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace halvorix::daemon
