#pragma once
// Swapping a verified release in, in two halves on either side of the
// supervisor's re-execution, and rolling it back when it is not healthy in
// time; the pause handshake every planned stop of the daemon goes through;
// the atomic installation of a binary. Files: swap.json (the swap in
// progress), update.json (the last outcome), swaps.ndjson (good swaps),
// bin/prev (the rollback source), the `pause` and `drain` markers.

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/supervise/supervisor.hpp"

namespace halvorix::daemon {

// The old release's half: pause, keep bin/prev, write swap.json, put the
// staged binary into bin/current. The old daemon is gone on success.
Status swap_in(const SupervisorSettings& settings, DaemonChild& child, const std::string& to,
               const std::filesystem::path& staged);

struct RolledBack {};
// The new release's half: the new daemon, or RolledBack (bin/prev is back in
// bin/current and the caller re-executes), or an error.
Result<std::variant<DaemonChild, RolledBack>> finish_swap(const SupervisorSettings& settings, const std::string& from,
                                                          const std::string& to);

// Writes `pause` and waits (at most `pause_wait`) for the daemon to say it is
// quiet or to end; running out of time is no error.
Status pause_daemon(const SupervisorSettings& settings, DaemonChild& child);
void clear_pause_markers(const std::filesystem::path& home);
// updates/<name> renamed "rejected-<name>"; removed when that fails.
void set_release_aside(const std::filesystem::path& home, const std::string& name);
Status install_binary(const std::filesystem::path& source, const std::filesystem::path& destination);
// update.json, compact; a failure is printed, not returned.
void write_update_record(const std::filesystem::path& home, const nlohmann::json& record);

}  // namespace halvorix::daemon
