#pragma once
// Each registered repo's bare git mirror under the home, from which the
// daemon reads branch files, builds plans and makes trial merges.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kMirrorRefspec = "+refs/heads/*:refs/heads/*";

// <home>/mirrors/<tenant>/<repo file key>.git
std::filesystem::path repo_mirror_path(const TenantService& service, std::string_view repo);

// Not empty, not beginning with "-", "." or "/", no "..", no trailing "/",
// and only ASCII letters, digits, "-", "_", "." and "/".
bool is_safe_ref_name(std::string_view name);

// Points the mirror's origin at `url` and its fetch refspec at every branch.
Status set_mirror_origin(const std::filesystem::path& mirror, std::string_view url);

// Creates the mirror when it is missing and brings it up to date with the
// forge: origin, refspec, a pruning fetch with the forge's git environment,
// and the forge's default branch as HEAD. Gives the mirror's path.
Result<std::filesystem::path> sync_repo_mirror(TenantService& service, const Repo& repo,
                                               const ForgeConnection& forge);

}  // namespace halvorix::daemon
