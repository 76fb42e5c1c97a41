#pragma once
// Tenant rooms on a machine: before a tenant's checks start on a `local` or
// `host` backend that runs them as the tenant's own user (`run_as`), the
// room is proved on the machine itself, as that user: the user is neither
// root nor the daemon's own, reaches none of the paths its checks must not
// reach, can write no directory above its room that is not its own, and can
// make and write its work dir. Also which tenant a path on the machine
// belongs to, the rooms of the other tenants on the machine, and a machine
// bound to another tenant (for pruning every room of a shared machine).
// Called by move judging before a judging's first run.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// What running the room script gave: whether it exited, its status and its
// output; an error when it could not start or complete.
struct RoomScriptRun {
  bool exited = false;
  int32_t code = 0;
  std::string output;
};
using RoomScriptRunner = std::function<Result<RoomScriptRun>(const std::string& script, uint64_t limit_secs)>;

class ComputeBackend;
struct Lease;
// Runs the room script in the lease's slot on the backend, as the machine's
// user, under its limit. The backend must outlive the runner.
RoomScriptRunner lease_room_runner(ComputeBackend& backend, const Lease& lease, std::string tenant);

// The script that proves the room (the run-as prelude first).
Result<std::string> tenant_room_script(const config::Backend& entry, const std::vector<std::string>& forbidden,
                                       const std::optional<std::string>& job_dir);

// Nothing when the room is ready or no room applies; else the error
// "{name}: {message}". `forbidden_uid` is the uid the user must not be (the
// daemon's own on this machine; none when it cannot be told).
Status make_tenant_rooms(std::string_view name, const config::Backend& entry, const std::vector<std::string>& forbidden,
                         const std::optional<std::string>& job_dir, const RoomScriptRunner& run,
                         std::optional<uint32_t> forbidden_uid);

// The tenant whose room holds the path; none when the backend is not bound
// to tenants or the path is in no tenant's room.
std::optional<std::string> tenant_of_room_dir(const config::Backend& entry, std::string_view path);

// The script that lists the rooms on the machine: one "tenant\t{dir}" line
// per directory the room layout matches; empty for an unbound backend.
std::string tenant_rooms_script(const config::Backend& entry);
// A machine bound to each other tenant that has a room on it, in the order
// listed; the object's own tenant and directories that name no tenant are
// passed over. A machine the script cannot run on holds no other rooms.
std::vector<MachineBackend> list_tenant_rooms(const MachineBackend& machine, const RoomScriptRunner& run);

// For each line of the rooms script's output that begins "tenant\t", the
// machine bound to the tenant whose room the rest of the line names,
// passing over `skip` and the tenants in `skipped`.
std::vector<MachineBackend> tenant_rooms_listed(const MachineBackend& machine, const std::vector<std::string>& lines,
                                                const std::optional<std::string>& skip,
                                                const std::set<std::string>& skipped);
// A copy of the machine bound to `tenant`; none when its entry was not made
// per tenant (no unbound work path or run_as).
std::optional<MachineBackend> machine_for_tenant(const MachineBackend& machine, std::string_view tenant);

}  // namespace halvorix::exec
