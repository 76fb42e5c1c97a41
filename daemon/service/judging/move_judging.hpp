#pragma once
// Judging one move: the branch file that governs it, its head and base, the
// trial merge, the booked verdict, the state word and sentence, the statuses
// it is to say and the actions carried out. The repo step calls it once per
// move and publishes the view it gives.
//
// A move whose checks passed and that merges on green is handed to the merge
// train (an entry in the step's `train`), which says where it stands; one
// tested on the program's own merge (a conflict settled by rule) is handed
// over as that merge. A
// move whose checks are to run starts its check job, or says why it waits
// for one.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/service/moves/asks.hpp"
#include "daemon/service/moves/move_action.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "core/move_verdict.hpp"
#include "core/verdict_text.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {


// What judging the moves of one repo step shares.
struct MoveStepContext {
  const Repo& repo;
  std::filesystem::path mirror;
  forge::Forge* forge = nullptr;
  seam::TenantStore store;
  // The repo's listed changes (own and from forks), for stack roots.
  const std::vector<OpenChange>& changes;
  BranchFileCache files;
  // The moves ready for the merge train, one entry each, in judging order.
  std::vector<TrainEntry> train;
  // A move already waiting for a machine that is judged again to ask for a
  // slot one of the repo's jobs gave back: it asks from its place in the
  // queue.
  std::string asked_again;
  // Each source branch of `changes` (but a fork's) with the target of the
  // first change from it, made at the first stack root asked for.
  std::optional<std::map<std::string, std::string, std::less<>>> targets_by_source;
  // The step's targets: the repo's and those its branch files name.
  const std::set<std::string>* targets = nullptr;
  // The repo's push log, read at the first move that asks for it.
  std::optional<std::vector<Push>> push_log;
  // Per target: whether a red, blocking event run stands there, listed at
  // the first move into it.
  std::map<std::string, bool, std::less<>> event_holds;
};

// Judges one move: its branch, its open change (none for a pushed branch),
// the change it is stacked on and whether it was asked for. Gives its view,
// none when the branch is no move of this repo, or an error of a store, git
// or forge step.
Result<std::optional<MoveView>> judge_moves(TenantService& service, MoveStepContext& ctx, std::string_view branch,
                                            const std::optional<OpenChange>& change,
                                            const std::optional<OpenChange>& parent, bool wanted);

// The view of a change whose repo's branch files cannot be read (`problem`,
// branch_files.hpp): it waits on its configuration, saying why, and a
// pending status on its head says so unless it was said already.
MoveView config_waiting_view(TenantService& service, const Repo& repo, const OpenChange& change,
                             std::string_view problem);

// The status said last for a head, as the statuses module keeps it.
std::optional<SaidEntry> said_status_for(TenantService& service, std::string_view repo, std::string_view sha);
// Queues a status of a move's head for the repo's next flush.
void queue_move_status(TenantService& service, std::string_view repo, const MoveStatus& status);
// The verdict texts' state as the forge's, and back.
forge::StatusState forge_status_state(core::StatusState state);
core::StatusState verdict_status_state(forge::StatusState state);

// A move's `Land` carried out. The change lands alone on the verdict that
// passed it (landing.hpp's `land_passed_change`); for a repo watched in
// shadow mode the landing is only written down: the head's shadow landed
// mark and a "land" record in the repo's shadow log (shadow_records.hpp).
// Judging asks `shadow_landed` before it carries a `Land` out, so a head is
// written down as landed once.

// Carries out a `Land` of the move from `from` into `to`, giving whether the
// change landed. In shadow mode it writes the shadow landed mark and the
// shadow log's record {at, from, head, how, to, would: "land"} and lands
// nothing (false). Otherwise it is false, with nothing asked of the forge,
// without an open change, without a verdict, or with a verdict of another
// head than the action's; else the change is landed alone. Errors: the
// store's (shadow mode) and a missing forge client.
Result<bool> carry_out_land(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                            forge::Forge* forge, std::string_view from, std::string_view to,
                            const std::optional<OpenChange>& change, const std::optional<core::MoveVerdict>& verdict,
                            const MoveAction& action);

// Whether a job of the repo's branch waits for a machine.
bool job_queued_for(TenantService& service, std::string_view repo, std::string_view branch);

}  // namespace halvorix::daemon
