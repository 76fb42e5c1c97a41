#pragma once
// The paths a tenant's checks must not reach on a machine that also holds the
// install's own files and other tenants' rooms: the home and its secrets,
// store, jobs, mirrors and updates; every other tenant's rooms and build
// caches on local and joined-host machines; the install's own rooms; and the
// volumes of the install's tasks. The machine's room for the tenant is made
// together with this list, and a tenant whose list cannot be computed starts
// no job on a machine that runs its checks under a user of its own.
//
// Computed by the command line, by the tenant service when it loads the
// install-level lists, and by the task runner (for the tenant "install");
// the job workers and the move judge gate room making on the result.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstallTenant = "install";

// A tenant's own backends from its store's `config/backends.yaml` (none when
// the file is missing or blank).
Result<std::map<std::string, config::Backend>> load_tenant_backends(const seam::TenantStore& store);

// The sorted list of paths closed to the tenant's checks.
Result<std::vector<std::string>> closed_paths(const fs::path& home, const std::shared_ptr<seam::Store>& install_store,
                                              std::string_view tenant);

// The tenant's room on the backend.
std::string tenant_room_path(const config::Backend& backend, std::string_view tenant);

// The closed paths the tenant's rooms on the backend are made with: the
// list, or, when it could not be computed (`closed` holds why), an empty
// one, except on a machine whose checks run under their own user, where
// nothing starts until it can (an Isolation error whose text begins with
// `named`: the tenant for a check job, the backend for a post-merge step).
Result<std::vector<std::string>> closed_paths_for_rooms(std::string_view named, const config::Backend& backend,
                                                        const std::variant<std::vector<std::string>, std::string>& closed);

// Makes the tenant's rooms (`make_rooms(list)`, the runner's room making)
// through that gate.
template <class MakeRooms>
auto rooms_with_closed_paths(std::string_view named, const config::Backend& backend,
                             const std::variant<std::vector<std::string>, std::string>& closed, MakeRooms&& make_rooms)
    -> decltype(make_rooms(std::vector<std::string>{})) {
  auto list = closed_paths_for_rooms(named, backend, closed);
  if (!list) return std::unexpected(std::move(list.error()));
  return make_rooms(std::move(*list));
}

}  // namespace halvorix::exec
