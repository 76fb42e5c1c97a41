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
#include "bound/outbound.hpp"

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

// A backend's profile as a JSON value (keys in byte order): "name", "owner"
// ("platform" for the install's own backend, else "tenant"), "size",
// "price_per_min" (millionths), "capacity", "slowness", "disk", "memory"
// (bytes) and "profile", its billing terms: "billing", "min_billed_secs",
// "prices" (millionths a minute by size), "lifecycle", "start_latency_secs",
// "max_job_secs", "limits", "reference_price", and "price_unknown" only when
// true. A float that is not finite is written null. With a kind, "kind" is
// set to its keyword.
nlohmann::json backend_profile_json(std::optional<config::Kind> kind, const exec::BackendProfile& profile);
// One outbound operation under way as a JSON value: "kind", "what" (its
// target), "task" (its thread's label, null when it has none), "secs".
nlohmann::json outbound_op_value(const bound::OutboundCall& call);
// A backend's limits as a JSON value: "concurrency", "creations_per_hour",
// "clock_hour".
nlohmann::json backend_limits_json(const exec::ProfileLimits& limits);

}  // namespace halvorix::daemon
