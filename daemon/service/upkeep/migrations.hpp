#pragma once
// One-time repairs of a tenant's stored state run at start-up, before the
// stored moves are loaded.

#include <string>
#include <string_view>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The key older versions named a repo's files by: "/" replaced by "__".
std::string old_repo_key(std::string_view repo);

// Moves the mirror and the per-repo keys (`state/moves/`, `webhooks/`) of
// every registered repo from its old key to its current one. Silent: at
// worst a repo's old files stay where they were.
void migrate_repo_keys(TenantService& service);

// Takes back the escalation steps open work was charged while no agent had
// claimed it. The open-work records are kept by the work-item modules; until
// they are in this build there is nothing to take back, and no marker is
// written, so the repair runs once they are.
void migrate_refunded_steps(TenantService& service);

}  // namespace halvorix::daemon
