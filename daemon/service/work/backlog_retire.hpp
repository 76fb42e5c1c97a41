#pragma once
// Backlog retiring, a step of the repo pass: each open-work record of the
// repo whose change merged, was closed, landed, was superseded or moved on
// past its failure is closed, with a heal record and a `work_retired` event
// that say why. Runs only once the repo's open changes have been listed.
// Calls the backlog's judgements; called by the repo pass.

#include <vector>

#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

void retire_backlog(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
