#pragma once
// One-time repairs of a tenant's stored state run at start-up, before the
// stored moves are loaded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_item.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The key older versions named a repo's files by: "/" replaced by "__".
std::string old_repo_key(std::string_view repo);

// Moves the mirror and the per-repo keys (`state/moves/`, `webhooks/`) of
// every registered repo from its old key to its current one. Silent: at
// worst a repo's old files stay where they were.
void migrate_repo_keys(TenantService& service);

// The marker of the repair below: {"at": when it finished, "items": the
// records it rewrote}.
inline constexpr std::string_view kHonestLadderKey = "migrations/honest-ladder.json";

// Removes the steps no host ran whose summary says nobody pushed a fix in
// time ("nobody pushed a fix within"), and for a rebase also those its
// author's own push ended ("its author pushed "); the kept steps keep their
// order and are numbered 1, 2, 3 ... again. Gives how many were removed (the
// numbers are left alone when none was).
size_t honest_ladder_items(std::vector<core::Attempt>& attempts, bool rebase);

// Takes back the escalation steps open work was charged while no agent had
// claimed it, each rewritten record told as a heal "rungs.refunded". Runs at
// every start until it once went through for every record: then it writes
// its marker and is skipped from then on. Failures are failed heals; the
// start goes on.
void migrate_refunded_steps(TenantService& service);

}  // namespace halvorix::daemon
