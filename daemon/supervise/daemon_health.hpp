#pragma once
// The supervisor's looks at its daemon: whether the process ended, whether
// it answers /healthz well; restarts with a doubling back-off recorded in
// the home's watchdog.json, and restarts asked for by the `restart` marker.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/boot/hang_dump.hpp"
#include "daemon/supervise/supervisor.hpp"

namespace halvorix::daemon {

Status check_daemon(const SupervisorSettings& settings, SupervisionCounters& counters, DaemonChild& child);
// The /healthz body (with the host token of run/daemon.json), or none.
std::optional<nlohmann::json> probe_daemon(const std::filesystem::path& home, const SupervisorSettings& settings);
std::optional<nlohmann::json> get_healthz(std::string base, const std::optional<std::string>& token);
std::optional<std::string> served_engine_version(const std::string& base);
// A body whose `ok` is absent or true.
bool healthz_well(const nlohmann::json& body);
// With the evidence of a hang when the daemon stopped answering.
Status restart_daemon(const SupervisorSettings& settings, SupervisionCounters& counters, DaemonChild& child,
                      const std::string& reason, const std::optional<HangEvidence>& evidence);
// True when the `restart` marker asked for a restart and it was made.
Result<bool> restart_if_asked(const SupervisorSettings& settings, DaemonChild& child);
// The wait before the restart that follows n restarts without a healthy
// answer: 5 s doubling, at most `max_backoff`.
std::chrono::milliseconds restart_backoff(const SupervisorSettings& settings, uint32_t n);

}  // namespace halvorix::daemon
