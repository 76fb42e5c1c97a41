#pragma once
// Why a change has no work item: one sentence, a class word a program can
// act on, and the facts it rests on (the move's state and head, the booked
// verdict read, and per class the covering change or the checks that are
// not the change's own). Reads the open moves, the booked verdicts, the
// dismissal of the change's item and its moot record; changes nothing.
// Asked by `claim`, `report` and the operations that show a move.

#include <string>
#include <string_view>
#include <vector>

#include "core/move_views.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

core::NoWorkWhy why_no_work(TenantService& service, std::string_view repo, std::string_view from,
                            const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
