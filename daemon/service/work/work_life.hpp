#pragma once
// The life of a repo's work items in its pass, after the repo step: the
// ladder opened again for a head pushed since it was spent (the ladder
// step), the items retired whose change is done (the retire step), the
// items refunded whose head lost its failure and moved up a rung when a
// claim held them past the rung's time (the refund step), and the items and
// questions of changes that ended (the work-life step). Each retirement
// closes the open-work record and leaves a heal that says why; nothing here
// speaks to the forge.
// Calls the open-work and question records, the ladders, the verdicts, the
// agents at work and the tripwires; called by the repo pass.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "landed" when the change from the branch landed (its move says so, or its
// merge by hand was followed), "closed" when its move is gone or superseded,
// none while it is open or nothing tells.
std::optional<std::string> change_end_state(TenantService& service, std::string_view repo,
                                            const std::vector<MoveView>& moves, std::string_view branch);

// The ladder step: an author's unclaimed item whose ladder was spent on an
// older head, or whose change is merged or closed, is retired.
void reopen_ladders(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);
// The retire step: items whose change landed, went, was superseded, became
// a draft or moved past the item's head; regression and debt items whose
// target is gone. Each retirement is published as `work_retired`.
void retire_finished_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);
// The refund step: "fix" items whose head no longer fails are closed
// (`rungs.refunded` when they had spent rungs); items held past their rung's
// time without a fix climb to the next rung and are raised again.
void refund_and_escalate(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);
// The work-life step: an author's unclaimed item whose change landed or was
// closed is retired, and the open questions about such changes are closed.
void retire_ended_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
