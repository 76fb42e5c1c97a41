#pragma once
// Pruning the program's own refs of a repo's mirror in its pass: each ref
// under refs/halvorix/b/ keeps a commit for the jobs and the train, and one
// that no job of the repo holds and that this pass did not want (nor points
// at a commit either holds) is deleted, in one `git update-ref --stdin`.
// The stored refs snapshot forgets the commits whose refs went, so a later
// pin makes them again.

#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

void prune_program_refs(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
