#pragma once
// Trimming the branch job cache (the moves' trails: the lines of each
// branch's last job) to the branches that still matter, and pruning the
// program's own refs of a repo's mirror in its pass: each ref under
// refs/halvorix/b/ keeps a commit for the jobs and the train. A ref made
// since the pass took its snapshot of the mirror's refs other than through
// the snapshot's pins (a settled merge's own ref that no job took up) and
// that no job of the repo holds is deleted, in one `git update-ref --stdin`.

#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Drops the repo's trails of branches that have no running job and no move.
void trim_branch_job_cache(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

void prune_program_refs(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
