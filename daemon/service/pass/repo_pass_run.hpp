#pragma once
// The whole pass over one registered repo: the repo step, the statuses it
// queued, the stamp and registration check, and the end of the pass (the
// states' first times, the moves file, the moves table, the move facts, the
// feed and the last pass). The after-steps of work items, refs, flow, stale
// work, rechecks and issues come with their modules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// What a group of a repo's after-steps read beside the service's written
// state: the registration, the moves the step worked out (but for their
// stamps), the mirror's ref files and the clock. A run that wrote nothing
// (the write mark and the mirror's ref files stood from its start to its
// end) is what a new run finds while the mark, the registration, the moves
// and the mirror stand, and the clock has not reached the soonest instant a
// decision of that run turns at.
struct AfterStepsKept {
  StateWritesMark mark;
  Repo repo;
  // None for a group that reads no moves (nor the mirror).
  std::optional<MoveList> moves;
  std::string mirror_stamp;
  // UINT64_MAX: nothing was decided by the time.
  uint64_t turns_at = UINT64_MAX;
};

// The pass; none when it went through, else what its users are told (and
// its operator's reason).
std::optional<core::Waiting> per_repo_pass(TenantService& service, const Repo& repo);

// Removes the repo's pass progress record (run on every way out of a pass).
void end_pass_progress(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
