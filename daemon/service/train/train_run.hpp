#pragma once
// The train run of one repo: the moves move judging found ready for the
// train are sorted into trains (one per target and train key), what belongs
// to trains that no longer exist is retired (train lists stored empty,
// train refs deleted, batch jobs cancelled), each train is stepped once in
// priority order, and each target's train list is stored.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/service/train/train_step.hpp"

namespace halvorix::daemon {

struct TenantService;

// "cancelled: nothing is left in its merge queue".
inline constexpr std::string_view kNothingLeft = "cancelled: nothing is left in its merge queue";

// Steps every train of the repo; the error of the first train step that
// failed, after which no train is stepped.
Status run_train(TenantService& service, const TrainPass& pass, const std::vector<TrainEntry>& entries,
                 std::vector<MoveView>& views);

}  // namespace halvorix::daemon
