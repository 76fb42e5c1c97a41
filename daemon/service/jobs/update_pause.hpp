#pragma once
// The `pause` section of the health answer: while an update swaps the daemon
// in, whether new work is held back and for how long, whether the daemon is
// quiet, the staged engine and what it keeps, and what runs on to be
// adopted by the next daemon.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/service/jobs/staged_update.hpp"

namespace halvorix::daemon {

struct TenantService;

// The staged engine as the last look found it: none when nothing is known
// yet or no engine is staged.
using StagedSnapshot = std::optional<StagedUpdate>;

// The section from the service's staged-engine snapshot (copied under its
// leaf lock).
nlohmann::json update_pause_section(TenantService& service);
// Null when nothing is staged and no pause or drain marker is fresh; else
// `paused`, `for_secs`, `quiet`, `staged`, `keeps` and `running`.
nlohmann::json update_pause_report(TenantService& service, const StagedSnapshot& staged, uint64_t now);
// A marker is fresh, no work is in flight and no asked-for run is claimed.
bool daemon_quiet(TenantService& service);

// Seconds since the home's `pause` marker was touched, else since its
// `drain` marker was; none when neither time can be read.
std::optional<uint64_t> pause_marker_age(const std::filesystem::path& home, uint64_t now);

}  // namespace halvorix::daemon
