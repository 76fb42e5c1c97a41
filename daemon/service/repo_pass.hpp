#pragma once
// One repo's pass as this build runs it: the repo's forge client, its mirror
// brought up to date, and its pass progress record dropped at the end.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// None when the pass went through; otherwise what went wrong (`why`, for the
// operator) and what the repo's users are told (`shown`).
std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo);

// The sorted fingerprints of the repo's open changes on its forge.
Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
