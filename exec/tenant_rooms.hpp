#pragma once
// Tenant rooms on a machine: before a tenant's checks start on a `local` or
// `host` backend that runs them as the tenant's own user (`run_as`), the
// room is proved on the machine itself, as that user: the user is neither
// root nor the daemon's own, reaches none of the paths its checks must not
// reach, can write no directory above its room that is not its own, and can
// make and write its work dir. Also which tenant a path on the machine
// belongs to. Called by move judging before a judging's first run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::exec {

// What running the room script gave: whether it exited, its status and its
// output; an error when it could not start or complete.
struct RoomScriptRun {
  bool exited = false;
  int32_t code = 0;
  std::string output;
};
using RoomScriptRunner = std::function<Result<RoomScriptRun>(const std::string& script, uint64_t limit_secs)>;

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

}  // namespace halvorix::exec
