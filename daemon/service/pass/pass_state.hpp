#pragma once
// pass/: how a tenant's work is driven: the loop thread and its report, the
// tenant pass and the `pass {repo}` threads it fans out into, the repo pass
// and its main step (the repo step), the width limiter, the pass's progress
// and durations, and the small tests passes ask.
// Calls: every other folder of the service (forge/ to list changes and bring
// the mirror up to date, judging/ to judge each move, moves/ to keep and
// show them, jobs/ for the job table, upkeep/ for housekeeping and the kept
// tallies) and the event threads' due marks. Called by: the loop thread, the
// pass and step threads and the event threads.
//
// The passes' state is `PassState`, held once by the tenant service: the
// passes and the loop, the due marks and steps that the event threads share
// with it, and the repo step's tables (`RepoTables`). Every lock here is a
// leaf (65535) unless its comment says otherwise; each is taken alone, for a
// lookup, a copy or an update, never across a store, git or forge call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_backoff.hpp"
#include "daemon/service/moves/moves_state.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon::events {
struct TenantEvents;
}

namespace halvorix::daemon {

struct TenantService;
struct StepMemo;

using SteadyTime = std::chrono::steady_clock::time_point;

// A repo whose pass thread runs: since when, and whether the loop gave it up.
struct RunningPass {
  SteadyTime started{};
  bool abandoned = false;
};

// Why a repo's pass could not start or run: the operator's detail and what
// the repo's users are told.
struct PassProblem {
  std::string detail;
  std::string text;
  friend bool operator==(const PassProblem&, const PassProblem&) = default;
};

// The loop's record, shown by the loop report.
inline constexpr size_t kKeptPassDurations = 32;

struct LoopRecord {
  uint64_t last_pass_end = 0;  // seconds since the epoch; 0 before the first
  uint64_t passes = 0;
  std::deque<uint64_t> pass_secs;  // the last 32 passes' durations, oldest first
  std::map<std::string, std::string> problems;  // subject -> text
};

// A repo found quiet at the end of its pass.
struct QuietRepo {
  std::vector<std::string> fingerprints;  // sorted open-change fingerprints
  uint64_t at = 0;                        // when its pass ended
  Repo repo;                              // the record as it was then
  // Set (from `quiet_ticket`) when something made the repo worth a pass
  // again: an entry so marked is never quiet, and a pass that began before
  // the mark does not write over it as it ends.
  uint64_t broken = 0;
  // The count of the listed changes' epoch when the fingerprints were made
  // from them: while it stands, nothing wrote them since.
  std::optional<uint64_t> listed_writes = std::nullopt;
};

// Told the duration of each pass.
using PassObserver = std::function<void(std::chrono::nanoseconds)>;

// A reason a repo was marked due, and when.
struct DueReason {
  std::string reason;
  SteadyTime noted{};
};

// The events lock's value: the reasons queued per repo, the repos whose
// step thread runs, and reasons queued for later (when, repo, reason).
struct EventsState {
  std::map<std::string, std::vector<DueReason>> pending_reasons;
  std::set<std::string> stepping;
  std::multimap<SteadyTime, std::pair<std::string, std::string>> later;
};

// A pass's shared progress record (pass_progress.hpp).
struct PassProgress;

// The commit state of a head as the repo step knows it.
inline constexpr uint8_t kHeadPending = 0;
inline constexpr uint8_t kHeadGreen = 1;
inline constexpr uint8_t kHeadRed = 2;
inline constexpr uint8_t kHeadUnknown = 255;

// One open change request as the forge listed it and the service keeps it.
struct OpenChange {
  forge::ForgeChange change;
  uint8_t head_state = kHeadUnknown;
  // The repo step found it stacked on the open change whose branch is its
  // base.
  bool stacked = false;

  uint64_t number() const { return change.number; }
  const std::string& from() const { return change.head; }
  const std::string& head() const { return change.head_sha; }
  const std::string& to() const { return change.base; }
  bool fork() const { return change.cross_repo; }
  friend bool operator==(const OpenChange&, const OpenChange&) = default;
};

// Where the branch files read for a repo differ from a target's own `.ci/`:
// the config branch read, the branch compared and the differing paths.
struct DriftEntry {
  std::string config_branch;
  std::string branch;
  std::vector<std::string> files;  // sorted, each once, never empty
  friend bool operator==(const DriftEntry&, const DriftEntry&) = default;
};

// A change that left the listing without landing through the queue, as it
// was last listed, and the UNIX second it was first missed.
struct FollowedChange {
  OpenChange change;
  uint64_t missed = 0;
  friend bool operator==(const FollowedChange&, const FollowedChange&) = default;
};

// The repo's last finished pass.
struct LastPassed {
  Repo repo;
  uint64_t at = 0;
  std::vector<std::string> branches;  // sorted source branches of its open changes
};

// What the repo step keeps between passes: the open changes last listed,
// the moves' states since when, the first sightings of branches, the
// approvals and the last passes.
struct RepoTables {
  // repo -> its open changes as last listed.
  bound::Guarded<std::map<std::string, std::vector<OpenChange>>> listed_changes{65535};
  // repo -> the due instant of the step under way.
  bound::Guarded<std::map<std::string, SteadyTime>> step_due_since{65535};
  // The kept tally `arrived` (upkeep/kept.hpp): (repo, branch) -> UNIX
  // second at which the branch was first listed as a change's source
  // (level 1200).
  bound::Guarded<std::map<RepoBranch, uint64_t>> first_listed{1200};
  // (repo, branch, state) -> the first UNIX second the move was seen so.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, uint64_t>> move_state_since{65535};
  // repo -> UNIX second of its last finished pass.
  bound::Guarded<std::map<std::string, uint64_t>> last_pass_at{65535};
  bound::Guarded<std::map<std::string, LastPassed>> last_passed{65535};
  // (repo, branch) -> the text of the move's failed judging.
  bound::Guarded<std::map<RepoBranch, std::string>> move_errors{65535};
  // repo -> moves with a change when the step gave no view at all.
  bound::Guarded<std::map<std::string, uint64_t>> unjudged_moves{65535};
  // (repo, what) -> the back-off of its forge writes that failed; move
  // judging and its repo step name a move's writes by its branch.
  bound::Guarded<ForgeBackoff> forge_backoff{65535};
  // The kept tally `approvals`: (repo, approval key) -> the approved head.
  bound::Guarded<std::map<std::pair<std::string, uint64_t>, std::string>> approval_cache{65535};
  // repo -> why its branch files could not be read at its last step.
  bound::Guarded<std::map<std::string, std::string>> config_problems{65535};
  // repo -> where its branch files differ from its targets' own (none: no
  // entry).
  bound::Guarded<std::map<std::string, std::vector<DriftEntry>>> config_drift_items{65535};
  // repo -> its changes that vanished from the listing, followed until the
  // mirror shows them merged or for ten minutes.
  bound::Guarded<std::map<std::string, std::vector<FollowedChange>>> followed_changes{65535};
  // (repo, branch) -> since when its work item is stale, and why.
  bound::Guarded<std::map<RepoBranch, std::pair<uint64_t, std::string>>> stale_work{65535};
  // repo -> a note appended to the text of each of its views at the end of
  // its step (once).
  bound::Guarded<std::map<std::string, std::string>> repo_view_notes{65535};
  // (repo, change branch) -> why the change is in the fix lane and since
  // when (work/fix_lane.hpp); a pass replaces its repo's entries at once.
  bound::Guarded<std::map<RepoBranch, std::pair<std::string, uint64_t>>> fix_lane_map{65535};
  // (repo, tip, head) -> the files the head changed since its merge base
  // with the tip, as the fix lane read them; two commits name the same
  // range for good, so only the entries of the repo's current tips are kept.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>>>
      fix_lane_paths{65535};
  // Held across each read-modify-write of a declared-fixes file (`done`
  // and the fix lane's prune), so neither loses the other's change.
  bound::CheckedMutex fix_declarations{65535};
  // Called with (repo, branch) as the repo step comes to each move, before
  // it judges it: what happens between two moves (a check that ends) is made
  // to happen there by a test.
  bound::Guarded<std::function<void(std::string_view, std::string_view)>> before_judging{65535};
  // Called with (repo, merges made so far) after each batch of the trial
  // merges the repo step makes side by side before judging: what happens
  // while they are made (a check that ends) is made to happen there by a
  // test.
  bound::Guarded<std::function<void(std::string_view, size_t)>> warm_merges_made{65535};
  // Called with the repo each time the repo step's train has stepped: what
  // happens right after the train (a check that ends) is made to happen
  // there by a test.
  bound::Guarded<std::function<void(std::string_view)>> after_train{65535};
  // repo -> what its last step saw and gave, when that step was a fixpoint
  // (step_memo.hpp); written as the step's output.
  bound::Guarded<std::map<std::string, std::shared_ptr<const StepMemo>>> step_memos{65535};
};

// What a repo's after-steps last found (repo_pass_run.hpp).
struct AfterStepsKept;

struct PassState {
  // ---- passes and the loop -------------------------------------------------
  bound::Guarded<std::map<std::string, RunningPass>> running_passes{65535};
  // repo -> the outcome of its last pass (none: the entry is removed).
  bound::Guarded<std::map<std::string, core::Waiting>> pass_outcomes{65535};
  bound::Guarded<std::map<std::string, std::shared_ptr<PassProgress>>> pass_progress{65535};
  bound::Guarded<std::map<std::string, PassProblem>> pass_problems{65535};
  bound::Guarded<LoopRecord> loop_record{65535};
  bound::Guarded<std::map<std::string, QuietRepo>> quiet_repos{65535};
  // Tickets of repo passes and of quiet breaks, in the order they were taken.
  std::atomic<uint64_t> quiet_ticket{0};
  bound::Guarded<std::shared_ptr<PassObserver>> pass_observer{65535};
  // The monotonic time of the last stamp; the construction time until then.
  bound::Guarded<SteadyTime> pass_clock{65535, std::chrono::steady_clock::now()};
  // The pass clock's stamp when the watchdog last contained this loop; none
  // before the first containment.
  bound::Guarded<std::optional<SteadyTime>> contained_mark{65535};
  // The width pool of forge-bound work (`tenant_width`, width_limit.hpp).
  WidthPool forge_width{1};

  // ---- due marks and steps, shared with the event threads --------------------
  // repo -> when it was first marked due since its last step began.
  bound::Guarded<std::map<std::string, SteadyTime>> due_since{65535};
  // The events lock, and the condition variable woken by every mark and by
  // every step that ends.
  bound::Guarded<EventsState> events{65535};
  bound::CheckedCondVar events_cv;
  // repo -> its work lock (level 200), held by a step or a pass for the
  // whole repo pass; made on first use, never removed.
  bound::Guarded<std::map<std::string, std::shared_ptr<bound::CheckedMutex>>> work_locks{65535};
  // repo -> when its current step began.
  bound::Guarded<std::map<std::string, SteadyTime>> steps_running{65535};
  // (reason, wait in ms), oldest first, at most 1,000.
  bound::Guarded<std::deque<std::pair<std::string, uint64_t>>> recent_waits{65535};
  std::atomic<bool> event_threads_started{false};
  // The event threads' own state (seen moves, ref watches, the feed), made
  // on first use.
  std::once_flag event_state_once;
  std::shared_ptr<events::TenantEvents> event_state;

  // (key, seconds, word) of the feed events published once a service
  // lifetime (incidents, backend changes).
  bound::Guarded<std::set<std::tuple<std::string, uint64_t, std::string>>> noted_events{65535};

  // repo -> the inputs under which its pass's after-steps last ran and
  // changed nothing; the pass's own record (written as an output).
  bound::Guarded<std::map<std::string, std::shared_ptr<const AfterStepsKept>>> after_steps_kept{65535};
  // Called with (repo, group) each time its pass runs a group of its
  // after-steps (none when they are skipped): counted by a test.
  bound::Guarded<std::function<void(std::string_view, std::string_view)>> after_steps_ran{65535};

  // ---- the repo step's tables ----------------------------------------------
  RepoTables step_tables;
};

// The repo step's tables of the service.
RepoTables& repo_tables(TenantService& service);

// The repo's open changes as last listed (empty when none).
std::vector<OpenChange> listed_changes_of(TenantService& service, std::string_view repo);
// Each of them in turn, read where they are kept (no copy), under the
// table's lock: `visit` takes no lock.
void for_each_listed_change(TenantService& service, std::string_view repo,
                            const std::function<void(const OpenChange&)>& visit);

// A fingerprint of the repo's open changes as last listed: the same for the
// same (branch, number, head) triples in any order. Kept in memory only.
uint64_t change_list_fingerprint(TenantService& service, std::string_view repo);
// Drops the repo's change lookups made under another fingerprint.
void prune_change_lookups(TenantService& service, std::string_view repo, uint64_t fingerprint);

}  // namespace halvorix::daemon
