#pragma once
// Asking for a recheck: one head of a move is judged again from scratch at
// most once on request. The request is appended to the move's list
// (judging/state_readers.hpp's recheck files); a second one for the same
// head is refused. Forgetting the booked results is the caller's.
//
// Settling rechecks in the repo pass: a recheck of a move's head is green
// once the change landed, turned green or a verdict booked since it was
// asked is green, and red once such a verdict is red and the move is red. A
// green recheck gives back the escalation steps that pushed that head.

#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Appends the request (no outcome yet) to the move's list, or refuses it
// with "a rejudge of {from} at {head, 10 characters} was asked once already
// ({earlier reason}): push a new head, or ask the repo's owner".
Result<core::Recheck> append_recheck(const seam::TenantStore& store, core::Recheck asked);

void settle_rechecks(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
