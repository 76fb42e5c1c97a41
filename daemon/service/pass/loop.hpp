#pragma once
// The tenant's loop thread `loop-<tenant>`: its once-only start steps, a
// first pass, then for ever the loop's pause and the next pass. A pass that
// panics is recorded (`loop.restarted`) and the loop goes on.

#include <functional>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kLoopRestartedDetail =
    "a pass panicked (`panic` says where); the loop goes on with the next pass";

// When the watchdog's hang record (`run/watchdog.json`) names this tenant and
// was not seen yet: records the heal `loop.restarted` saying why the daemon
// was restarted and marks the record seen. Every failure is silent.
void note_watchdog_restart(TenantService& service);

// The once-only start steps: the watchdog's restart notice, the report of a
// hang that ended the previous daemon, the event threads. A panic in one
// skips the steps after it and is kept as a caught panic.
void loop_start_body(const ServiceHandle& service);

// One pass under the loop's panic guard.
void guarded_pass(const ServiceHandle& service);

// The loop's body: labels the thread, notes the engine's version, runs the
// start steps and the first pass, then sleeps the service's `interval` and
// passes again for as long as `go_on()` says so after each pause (the daemon
// never stops it).
void run_tenant_loop(const ServiceHandle& service, const std::function<bool()>& go_on);

}  // namespace halvorix::daemon
