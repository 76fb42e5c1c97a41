#pragma once
// Asking for a recheck: one head of a move is judged again from scratch at
// most once on request. The request is appended to the move's list
// (judging/state_readers.hpp's recheck files); a second one for the same
// head is refused. `ask_recheck` (the `recheck` op) checks the asker and the
// move, appends the request and forgets the move's booked results.
//
// Settling rechecks in the repo pass: a recheck of a move's head is green
// once the change landed, turned green or a verdict booked since it was
// asked is green, and red once such a verdict is red and the move is red. A
// green recheck gives back the escalation steps that pushed that head.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/work_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Appends the request (no outcome yet) to the move's list, or refuses it
// with "a rejudge of {from} at {head, 10 characters} was asked once already
// ({earlier reason}): push a new head, or ask the repo's owner".
Result<core::Recheck> append_recheck(const seam::TenantStore& store, core::Recheck asked);

// The `recheck` op's work: the asker (`who`, its name, compared with the
// branch's recorded owner; `member`, the person its token belongs to,
// compared with the member who claimed the forge account of the change's
// author, which decides when there is one) asks that the red move from
// `from` be judged again at its head. Refuses a blank reason, no open move,
// another's change, a move that is not red, a move an operator cancelled at
// the head and a second request at the head; otherwise forgets the move's
// results that are not green and its verdicts, appends the request (reason
// trimmed) and marks the repo due. Answers {"asked": true, "head", "checks"
// (the checks of the branch's verdict at the head), "results_forgotten"}.
Result<nlohmann::json> ask_recheck(TenantService& service, std::string_view who, std::string_view member,
                                   std::string_view repo, std::string_view from, std::string_view reason);

void settle_rechecks(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
