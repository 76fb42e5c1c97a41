#pragma once
// Small utilities other parts of the daemon call: a private folder, the test
// for program branch refs no one holds, and the JSON form of a backend's
// profile with its kind. (The tenant's forge builder is
// service/forge/forge_clients.hpp's `tenant_forge_builder`; the test for the
// paths of the cloud and hub links is web/request_loop.hpp's `is_link_path`.)

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

// Creates the folder and its missing parents (with the process's usual
// permissions), then sets the folder's own permissions to 0700. A failure
// to create is returned as it came; a failure to set the permissions names
// the folder.
Status make_private_dir(const std::filesystem::path& dir);

inline constexpr std::string_view kProgramBranchPrefix = "refs/halvorix/b/";

// Whether a program branch ref names nothing in use: every leading
// "refs/halvorix/b/" removed, the rest is neither in `in_use` nor, when
// `also_in_use` is not empty, in that.
bool is_unused_program_branch(std::string_view ref, const std::set<std::string>& in_use,
                              const std::set<std::string>& also_in_use);

// The profile's JSON form: "name", "owner" ("platform" for the install's own
// backend, else "tenant"), "size", "price_per_min" (millionths), "capacity",
// "slowness", "disk", "memory" (bytes) and "profile" (what placement reads
// besides: billing, minimum billed and longest job seconds, start latency,
// ephemeral); null when it has no JSON form (a slowness that is not a finite
// number). With a kind, "kind" is set to its keyword.
nlohmann::ordered_json backend_profile_json(std::optional<config::Kind> kind, const exec::BackendProfile& profile);

}  // namespace halvorix::daemon
