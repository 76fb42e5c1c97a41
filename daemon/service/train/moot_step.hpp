#pragma once
// The moot step of a repo's pass: an open change whose work another open
// change already does (the other's head contains its head) is moot. Its
// running check jobs stop, a pending status on its head names the change
// that supersedes it, and its moot record is kept in the service, which
// move judging reads so that a moot change is not judged on its own. When
// the superseder stops qualifying the change is released: its record goes
// and a pending status says why. Called by the repo step once per pass,
// before the moves are judged.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Finds the moot changes among the repo's own open changes, records them
// and releases those no longer moot. `targets` ends stack walks; `started`
// is when the repo step began.
Status settle_moot(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                   BranchFileCache& files, std::chrono::steady_clock::time_point started);

// The release note kept for (repo, head branch) when made for this head.
std::optional<std::string> released_note_for(TenantService& service, std::string_view repo, std::string_view from,
                                             std::string_view head);

}  // namespace halvorix::daemon
