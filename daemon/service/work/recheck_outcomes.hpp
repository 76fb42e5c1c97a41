#pragma once
// Settling rechecks in the repo pass: a recheck of a move's head is green
// once the change landed, turned green or a verdict booked since it was
// asked is green, and red once such a verdict is red and the move is red. A
// green recheck gives back the escalation steps that pushed that head.

#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

void settle_rechecks(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
