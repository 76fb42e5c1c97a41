#pragma once
// Giving up live check jobs when the world moves under them: a change's new
// head, branch file or served key (supersession), a change gone moot, train
// batches no longer needed, and a replay that gives way to live work. A job
// given up is never dropped silently: it gets a stop text and an end word,
// and either finishes the checks its successor still needs (a finishing
// job: stop text set, cancel flag clear) or is cancelled with that reason;
// its worker does the stopping. Beside it, the memo through which a job of
// the new state takes over a check a finishing job ended.
//
// Locks: the job table (1400) is never held across git, the store or a
// branch file: candidates are gathered under it, the work done outside, and
// each job found again by run id. The wait queue (1150) is taken after the
// job table is let go; the memo is a leaf lock taken alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/branch_file.hpp"
#include "core/usage_parts.hpp"
#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// The check keys the new state still needs of a job serving `serves`; an
// empty set when they cannot be told (every check of the job is then cut).
using NeededKeys = std::function<std::set<std::string>(const std::optional<std::string>& serves)>;

// What a change's judging now asks of the move.
struct NewMoveState {
  std::optional<std::string> config;  // the branch file's identity
  std::optional<std::string> serves;  // the served key; none: it does not merge
  std::string tip;                    // the target's tip
  std::optional<std::string> head;
};

// Gives up the move's jobs (kind 0) that serve another state than `state`:
// "superseded by a new head {}", "superseded by {target} moved" or
// "superseded by the branch file changed". The supersede mode of a job's
// first check in flight, else the branch file's: `queue` leaves the job
// alone; `finish` lets a job with checks in flight run them out; `cancel`
// keeps only the checks still needed. Gives the run ids given up.
std::vector<uint64_t> supersede_move_jobs_at(TenantService& service, std::string_view repo, std::string_view move,
                                             const config::BranchFile& file, const NewMoveState& state,
                                             std::chrono::system_clock::time_point at,
                                             const NeededKeys& needed = {});

// The same, given up from when a push to the repo was last seen (now when
// none was noted), as move judging asks it when a change's head, branch
// file or served key changed.
std::vector<uint64_t> supersede_move_jobs(TenantService& service, std::string_view repo, std::string_view move,
                                          const config::BranchFile& file, const NewMoveState& state,
                                          const NeededKeys& needed = {});
// Notes now as when a push to the repo was seen.
void note_push_seen(TenantService& service, std::string_view repo);

// The change that carries a moot one: its two texts, and the check keys it
// still needs, asked at most once and only when a job could go on for it.
struct MootCarrier {
  std::string first;
  std::string second;
  std::function<std::set<std::string>()> keys;
};
struct MootSettled {
  std::vector<std::string> cancelled;  // names of the checks cut short
  std::vector<std::string> jobs;       // "{move} run {id}" of each job cancelled
  bool dequeued = false;               // queued work of the move was dropped
};
// A change that became moot: its live jobs (but those already finishing for
// the same carrier) get `reason` (replacing an earlier stop text) and the
// end word "moot"; with a carrier a job with a check it still needs
// finishes those for it, any other is cancelled. The move's queued work is
// dropped.
MootSettled settle_moot_jobs(TenantService& service, std::string_view repo, std::string_view move,
                             std::string_view reason, const std::optional<core::SupersededBy>& by,
                             std::chrono::system_clock::time_point at, const std::optional<MootCarrier>& carrier);

// What the train still needs of the jobs it releases: the check keys of
// these commits under the branch file `branch` names, read at the default
// branch of the repo's mirror.
struct TrainNeeds {
  std::filesystem::path mirror;
  std::string branch;
  std::vector<std::string> commits;
};
// The check keys a train context names; empty when they cannot be told.
using TrainNeededKeys = std::function<std::set<std::string>(const TrainNeeds&)>;

// The train's release of batch jobs the merge queue no longer needs: every
// running job of the repo the selector picks (asked of a copy of it) is
// given up with `reason`; with a context, one with a check the train still
// needs goes on for it (the keys asked once, outside the lock, and only
// when a job is picked); any other is cancelled. Looks again until a look
// finds no new job. Gives the number given up.
size_t release_train_jobs(TenantService& service, std::string_view repo,
                          const std::function<bool(const JobEntry&)>& select, std::string_view reason,
                          const std::optional<core::SupersededBy>& by, const std::optional<TrainNeeds>& context,
                          std::chrono::system_clock::time_point at, const TrainNeededKeys& keys = {});
// The check keys of a train context, as the repo's jobs would run them.
std::set<std::string> train_needed_keys(TenantService& service, const TrainNeeds& context);

// The live replay (kind 3) of the smallest run id gives way to live work:
// cancelled, "overtaken by live work: a replay gives way", end word
// "preempted". At most one a call; false when none runs.
bool preempt_replay(TenantService& service);

// The memo of checks a finishing job ended for its successor: (repo, served
// key) -> the head it judged ("" without one). More than 10,000 entries
// empty it before the next insert.
void note_step_head(TenantService& service, std::string_view repo, std::string_view served_key,
                    const std::optional<std::string>& head);
std::optional<std::string> step_head_for(TenantService& service, std::string_view repo, std::string_view served_key);

}  // namespace halvorix::daemon
