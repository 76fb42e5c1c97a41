#pragma once
// The whole pass over one registered repo: the repo step, the statuses it
// queued, the stamp and registration check, and the end of the pass (the
// states' first times, the moves file, the moves table, the move facts, the
// feed and the last pass). The after-steps of work items, refs, flow, stale
// work, rechecks and issues come with their modules.

#include <optional>
#include <string_view>

#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The pass; none when it went through, else what its users are told (and
// its operator's reason).
std::optional<core::Waiting> per_repo_pass(TenantService& service, const Repo& repo);

// Removes the repo's pass progress record (run on every way out of a pass).
void end_pass_progress(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
