#pragma once
// The wake of the daemon's main loop: a change to the host that the loop's
// round acts on (a tenant added) wakes it at once instead of at its next
// 5-second round. One per process, under a leaf lock; the main loop waits on
// it, the changes ring it. Defined with the loop, in boot.cpp.

#include <chrono>
#include <cstdint>

namespace halvorix::daemon {

// Rings the wake: the loop's wait ends now (or at once, when it is between
// waits).
void wake_boot_round();
// The number of wakes so far; wait_boot_round waits for it to pass `seen`.
uint64_t boot_round_wakes();
// Waits up to `limit` for a wake after `seen`; gives the wake count.
uint64_t wait_boot_round(uint64_t seen, std::chrono::nanoseconds limit);

}  // namespace halvorix::daemon
