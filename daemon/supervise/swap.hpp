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

// The daemon after a swap, and whether the release went live.
struct SwapOutcome {
  DaemonChild daemon;
  bool live = false;
};
// Pauses and stops the old daemon, writes swap.json, and runs the staged
// binary as the daemon, giving it `healthy_within` to answer well as engine
// `to`. Proved, it goes into bin/current (the old one into bin/prev), the
// swap is recorded live, and its daemon is given back for the caller to
// hand over as it re-executes from bin/current. Not proved, it is set aside
// as rejected, the rollback recorded and the old release's daemon started
// again: bin/current never held it.
Result<SwapOutcome> swap_in(const SupervisorSettings& settings, DaemonChild& child, const std::string& to,
                            const std::filesystem::path& staged);

struct RolledBack {};
// The proving of a release an earlier supervisor put into bin/current before
// re-executing from it (as releases before this one swap): the new daemon,
// or RolledBack (bin/prev is back in bin/current and the caller
// re-executes), or an error.
Result<std::variant<DaemonChild, RolledBack>> finish_swap(const SupervisorSettings& settings, const std::string& from,
                                                          const std::string& to);

// Whether update.json records the swap to `to` as live.
bool swap_recorded_live(const std::filesystem::path& home, const std::string& to);
// The swap away from this release (`from`) left `to` in bin/current, and no
// supervisor of `to` proved it (it could not supervise): it is set aside as
// rejected, the rollback recorded, and this release put back in bin/current
// (bin/prev when it holds this release, else the running executable).
Status reject_unproven_swap(const SupervisorSettings& settings, const std::string& from, const std::string& to);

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
