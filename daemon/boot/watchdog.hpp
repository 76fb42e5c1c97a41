#pragma once
// The `watchdog` thread: every 5 s it looks at every tenant loop started in
// this process. A loop with no progress for longer than the `stall` deadline
// is stuck. When some loops are stuck and others go on, each stuck one is
// contained (recorded; the daemon keeps running for the others). When every
// loop is stuck the daemon is hung: the watchdog writes `run/watchdog.json`,
// stops the check jobs' process groups and ends the process with status 75,
// so that its supervisor starts a fresh daemon, which adopts the work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/boot/live_tenants.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

inline constexpr int kWatchdogExitStatus = 75;

// The stall text of a loop that made no progress within `bound`, else none:
// "tenant {}: the loop made no progress for {} s (bound {} s)" and, when the
// tenant's threads have calls in flight, "; in flight: ..." naming them.
std::optional<std::string> loop_stall_note(TenantService& service, std::chrono::nanoseconds bound);

// Contains one stuck loop, once per stall: prints "watchdog: {}; contained:
// the other tenants' loops go on" and records the heal `loop.contained` on a
// thread of its own.
void contain_stuck_loop(const ServiceHandle& service, const std::string& stuck_text);

struct StuckLoop {
  ServiceHandle service;
  std::string text;
};

// One look: the stalled services (their loops stuck) among the services, in
// their order, each with a new handle and its stall text.
std::vector<StuckLoop> stalled_services(const std::vector<ServiceHandle>& services, std::chrono::nanoseconds bound);

// What one round decided.
enum class WatchdogAction { none, contained, exit };

// One round over the services: nothing, containment of the stuck ones, or
// (every loop stuck) the hang record written and the exit due.
WatchdogAction watchdog_round(const fs::path& home, LoopServices& loops, std::chrono::nanoseconds bound);

// `run/watchdog.json` of a hang: {at, tenant, why, ops, locks}.
std::string hang_record_json(uint64_t at, const std::string& tenant, const std::string& why);
fs::path hang_record_path(const fs::path& home);

// Starts the "watchdog" thread with the `stall` deadline read once.
Status start_watchdog_thread(const fs::path& home, std::shared_ptr<LoopServices> loops);

}  // namespace halvorix::daemon
