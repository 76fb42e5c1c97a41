#pragma once
// jobs/: a tenant's check jobs as the service keeps them: the job table and
// its workers (job_table.hpp), a running job's handle on the
// service (job_handle.hpp), admission and the queue of jobs waiting for a
// machine (admission.hpp), queue estimates (queue_eta.hpp), the entries a
// running job leaves in the home (job_entries.hpp), the start of a move's
// job (move_jobs.hpp), the backends in force (backends.hpp), the look-ups
// the pass, move judging and the train make (job_lookups.hpp), and the plans
// of moves (plans.hpp, planner.hpp: the git questions of a move answered
// through the zazo store, and the planner of a move onto its base).
// Calls: exec/ (backends, placement, the check runner), config/'s backends
// and the tenant's secrets, the boot's tripwire and pause marker, judging/
// (job results, judging operations), moves/ (put first, promotions),
// forge/'s mirrors, upkeep/'s kept tallies and the event threads' due marks.
// Called by: the pass, judging/, moves/ and the daemon's boot.
//
// The jobs' state is `JobsState`, held once by the tenant service. Locks, in
// the order they may nest: a move's job start 250; clone slots 700; wait notes and hold notes 1100;
// the wait queue 1150; the job table 1400; held moves 1500; leaf locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_members.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_words.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/service/jobs/plans_state.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/service/jobs/staged_update.hpp"
#include "daemon/service/moves/moves_state.hpp"
#include "seam/cancel.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

// A run an earlier daemon left that this service took over.
struct AdoptedRun {
  std::string repo;
  std::string move;
  std::optional<std::string> check;  // none for a shared job
  std::optional<std::string> key;    // none for a shared job
  std::string engine;                // the run's engine stamp
  uint64_t elapsed = 0;              // seconds since the run started
  bool cancelled = false;            // its results are not kept by this engine
};
// The read-back of the runs left by the daemon this one replaced.
struct AdoptionReport {
  uint64_t at = 0;
  std::string engine;  // this daemon's version
  std::vector<AdoptedRun> adopted;
  std::vector<std::string> notes;  // "{repo} {move}: {text}" of each run given up
};

using UnixTime = std::chrono::system_clock::time_point;

// What every starter gives for a job, copied whole into its entry.
struct JobSpec {
  std::string target;                   // the branch the move goes into
  std::string second;                   // the starter's: for a move, what it is judged on
  std::optional<std::string> head;      // the commit judged; a stop holds the move here
  std::optional<std::string> serves;    // the batch or cached result it works for
  std::optional<std::string> config;    // the branch file's identity
  std::optional<std::string> third;     // the starter's
  uint64_t not_before = 0;              // unix seconds
  double real = 0;                      // the starter's
  uint8_t flag = 0;
  uint8_t kind = 0;  // 0 a move's checks, 1 its kin, 2 the train's, 3 a replay, 4 a measurement, 5 an on-demand run,
                     // 6 a triggered run
  // The commit it tests as the change's head made onto another commit (a
  // move tested on its target's tip): re-made when the target moved.
  struct Candidate {
    std::string head;       // the change's head commit
    std::string onto;       // what it was merged or replayed onto
    std::string candidate;  // the commit the job tests
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  std::optional<Candidate> made_from;
};

// Kinds of job the table tells apart.
inline constexpr uint8_t kJobKindMove = 0;
inline constexpr uint8_t kJobKindOne = 1;
// A merge-train job: a prefix of a train, or a move tested on its own for it.
inline constexpr uint8_t kJobKindTrain = 2;
inline constexpr uint8_t kJobKindReplay = 3;
// A measuring job: one check run alone, known by (repo, job key), never a move.
inline constexpr uint8_t kJobKindMeasure = 4;
inline constexpr uint8_t kJobKindOnDemand = 5;
// A triggered run: a fire's checks, known by (repo, the fire's label).
inline constexpr uint8_t kJobKindTriggered = 6;

// The end word of a job no backend can ever take as it stands.
inline constexpr const char* kGivenUpWord = "given up";

// One check in flight inside a job, in the order the checks began.
struct JobCheck {
  std::optional<double> expected_secs;
  std::optional<uint64_t> limit;
  std::string name;
  std::string served_key;  // two jobs never run checks with the same one at once
  std::string check_key;
  std::string backend;
  std::optional<std::string> pick;
  UnixTime began{};
  uint64_t began_secs = 0;
  bool still_needed = false;
  std::optional<uint8_t> supersede;
  std::optional<uint64_t> debounce;  // given to begin_check only
};

// One job of the table.
struct JobEntry {
  HALVORIX_MEMBERS_OUT_OF_LINE(JobEntry);

  std::optional<uint64_t> waiting_until;  // unix seconds
  std::optional<uint64_t> started_at;     // preparing on runs_on since
  std::string repo;
  std::string move;
  JobSpec spec;
  std::vector<JobCheck> checks;
  std::vector<std::string> leases;
  std::vector<std::pair<std::string, bool>> notes;
  std::optional<std::string> stop_text;
  std::optional<std::string> runs_on;
  std::optional<std::pair<std::string, uint64_t>> progress;
  std::optional<std::string> blocked_by;
  std::optional<std::string> lease;
  // The lease a capability probe of its placement holds while the job is
  // still starting: the machine counts that slot, so admission does not
  // count the job again.
  std::optional<std::string> probe_lease;
  std::pair<std::optional<std::string>, std::optional<std::string>> carrier;
  std::optional<core::SupersededBy> superseded_by;
  std::optional<UnixTime> cancelled_at;
  std::optional<UnixTime> watchdog_at;
  seam::Cancel cancel;
  const char* word = "cancelled";
  uint64_t run_id = 0;
  uint64_t created_at = 0;
  std::set<std::string> unblocked;
  uint64_t queued_since = 0;
  uint64_t admitted_at = 0;
  std::set<std::string> looked_up;
  bool adopted = false;
  core::Waste waste = core::Waste::cancelled;  // what its cut-short work books

  // Running: no stop text and not cancelled.
  bool running() const { return !stop_text && !cancel.is_cancelled(); }
};

// The processor need of a request.
struct WorkNeed {
  uint32_t vcpus = 0;
  uint64_t memory = 0;
  friend bool operator==(const WorkNeed&, const WorkNeed&) = default;
};

// What a job asks of placement.
struct WorkRequest {
  double secs = 0;  // expected seconds; also the aging threshold (0: never ages)
  uint64_t memory = 0;
  uint64_t disk = 0;
  bool urgent = false;
  std::optional<double> cpus;
  bool steady = false;
  std::optional<double> p90;
  bool idle = false;
  std::optional<WorkNeed> need;
  friend bool operator==(const WorkRequest&, const WorkRequest&) = default;
};

// The priority class an entry was last found to have, and the count of
// priority changes it was found at: while that count stands, the class
// stands. Never part of what the entry is.
struct ClassMemo {
  uint64_t changes = 0;  // 0: not found yet
  uint8_t cls = 3;
  friend bool operator==(const ClassMemo&, const ClassMemo&) { return true; }
};

// One queued piece of work.
// A move's job as its judging asked for it (move_jobs.hpp).
struct QueuedStart;

struct WaitEntry {
  std::string repo;
  std::string from;  // the move
  std::optional<std::string> head;
  uint64_t since = 0;  // unix seconds it began to wait; kept across re-sorting
  WorkRequest demand;
  double merges = 0;  // within a class, larger first
  mutable ClassMemo memo{};
  // The job a move's judging, or the merge train, asked for when it queued
  // the work: a slot given back starts it while the moves' heads and the
  // target stand as they did. None for other work.
  std::shared_ptr<const QueuedStart> start{};
  friend bool operator==(const WaitEntry&, const WaitEntry&) = default;
};

// Whether the entry is the move's. Branches of one repo often differ only
// at their end, so that is looked at first.
inline bool is_entry_of(const WaitEntry& e, std::string_view repo, std::string_view move) {
  return e.from.size() == move.size() && (move.empty() || e.from.back() == move.back()) && e.from == move &&
         e.repo == repo;
}

// Takes the repo's move out of the waiting queue, keeping the order of the
// rest; gives how many entries went.
inline size_t drop_jobs_for(std::vector<WaitEntry>& queue, std::string_view repo, std::string_view move) {
  return std::erase_if(queue, [&](const WaitEntry& e) { return is_entry_of(e, repo, move); });
}

// How often a move's check stalled at a head, and the last stall's text as
// the tenant may see it.
struct StallCount {
  std::optional<std::string> tree;  // the head
  uint32_t count = 0;
  std::string text;
  friend bool operator==(const StallCount&, const StallCount&) = default;
};

// The compute configuration last probed and when, with the backends' last
// self-check failures (name -> failure).
struct ProbeCache {
  std::string text;
  uint64_t at = 0;
  std::map<std::string, std::string> failures;
};

// What the backend probe's last round found (jobs/backend_probe.hpp): why
// a backend cannot take checks now and why no backend serves a required
// capability, each by name; and on each backend whose commands it looked
// up, whether each was found there and the PATH searched.
struct CommandsFound {
  std::map<std::string, bool> found;
  std::string path;
  friend bool operator==(const CommandsFound&, const CommandsFound&) = default;
};
struct EnvironmentNotes {
  std::map<std::string, std::string> backends;
  std::map<std::string, std::string> requirements;
  std::map<std::string, CommandsFound> commands;
};

// One live asked-for run of the run table (asked_runs.hpp).
struct AskedRunEntry {
  OnDemandRun run;
  std::string log;                                 // the kept tail of its output
  std::optional<std::string> cancel_requested_by;  // asked while it was started or ran
  bool claimed = false;  // being started or running: never started twice
  bool parked = false;   // sent back for want of a machine: only the pass retries it
  // Held while claimed: an update's drain counts the daemon busy.
  WorkGuard busy;
};

// The tenant's run ids: the next to give and the limit reserved in the store.
// The run-number block: `next` is handed out next, `limit` is the first
// number past the reserved block. A plain mutex of its own: the store is
// read and written while it is held.
struct RunIds {
  std::mutex mu;
  uint64_t next = 0;   // under mu
  uint64_t limit = 0;  // under mu
};

struct JobsState {
  // The plans of moves (plans_state.hpp).
  PlansState plans;

  // The job table: run id -> job.
  bound::Guarded<std::map<uint64_t, JobEntry>> jobs{1400};
  // The moves waiting for a machine, in queue order.
  bound::Guarded<std::vector<WaitEntry>> waiting_queue{1150};
  // Held while a move's job is looked for and started, so that the step
  // judging the move and a job's worker giving its slot back never start
  // two jobs for it (a work lock: admission and the start run git).
  bound::CheckedMutex move_starts{250};
  // repo -> the moves whose check job ended (a result to act on, a slot
  // given back) since its running step last looked, each with whether every
  // job of it that ended was a batch of the merge train that ran to its end:
  // such a job books a verdict of the batch's commit, none of the move's own.
  bound::Guarded<std::map<std::string, std::map<std::string, bool>, std::less<>>> ended_moves{65535};
  // (repo, move) -> the record a waiting move shows.
  bound::Guarded<std::map<RepoBranch, core::Waiting>> wait_notes{1100};
  // (repo, fire label) -> why a queued triggered run waits.
  bound::Guarded<std::map<RepoBranch, core::Waiting>> fire_waits{1100};
  // repo -> the UNIX second before which none of its moves' jobs starts.
  bound::Guarded<std::map<std::string, uint64_t, std::less<>>> hold_jobs_until{65535};
  // (repo, move) -> the last "placement: " text the move's wait had when
  // its job started.
  bound::Guarded<std::map<RepoBranch, std::string>> last_placement{1100};
  // (repo, move) -> why admission held the move back.
  bound::Guarded<std::map<RepoBranch, std::string>> hold_notes{1100};
  // (repo, move) -> (head, unix seconds) since the same head has been asked for.
  bound::Guarded<std::map<RepoBranch, std::pair<std::optional<std::string>, uint64_t>>> first_asked{65535};
  // The unix seconds of the last 50 admissions, oldest first.
  bound::Guarded<std::deque<uint64_t>> recent_starts{65535};
  // repo -> the clone slots its running jobs hold.
  bound::Guarded<std::map<std::string, std::set<uint64_t>>> clone_slots{700};
  // (repo, move) -> the note a run given up across an update left for the move.
  bound::Guarded<std::map<RepoBranch, std::string>> carried_notes{65535};
  // (repo, move) -> the lines of the move's trail, "{secs} {text}".
  bound::Guarded<std::map<RepoBranch, std::vector<std::string>>> trails{65535};
  // backend -> (unix seconds, text) of its latest stall.
  bound::Guarded<std::map<std::string, std::pair<uint64_t, std::string>>> stalls{65535};
  // Guards every whole read and write of the tenant's carry file.
  bound::CheckedMutex carry_file{65535};
  // (repo, move) -> (seconds a given-up job went on after the event, when).
  bound::Guarded<std::map<RepoBranch, std::pair<double, uint64_t>>> late_cancels{65535};
  // (repo, served key) -> the head a finishing job judged a still-needed
  // check at ("" without one): a job of the new state may take its result.
  bound::Guarded<std::map<RepoBranch, std::string>> step_heads{65535};
  // (repo, move) -> the head and branch file identity at which its job was
  // given up, no backend in force able to take it: no job of it starts
  // there again until the backends or what they provide change.
  bound::Guarded<std::map<RepoBranch, std::pair<std::string, std::optional<std::string>>>> given_up{65535};
  // repo -> when a push to it was last seen (monotonic): a job a new head
  // gives up counts as given up from then.
  bound::Guarded<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>> push_seen{65535};
  RunIds run_ids;
  // Whether the runs an earlier daemon left for this tenant were read back.
  std::atomic<bool> carried_runs_read{false};
  // What that read-back took over and gave up, as `health` shows it.
  bound::Guarded<std::optional<AdoptionReport>> adoption{65535};
  // Seconds a check waits after its head was first seen, unless it or its
  // branch file says otherwise.
  uint64_t default_debounce = 0;

  // Kept tallies (upkeep/kept.hpp). (repo, move) -> the head at which a
  // person's cancel holds the move.
  bound::Guarded<std::map<RepoBranch, std::string>> held{1500};
  // (repo, move) -> its stall count.
  bound::Guarded<std::map<RepoBranch, StallCount>> stops{65535};

  // The install's secret store, handed over by the boot.
  bound::Guarded<std::shared_ptr<store::SecretStore>> boot_secrets{65535};
  std::shared_ptr<bound::Guarded<ProbeCache>> probe_cache = std::make_shared<bound::Guarded<ProbeCache>>(65535);
  bound::Guarded<EnvironmentNotes> environment_notes{65535};
  // The staged engine as the last look at the home's `updates` found it.
  bound::Guarded<StagedUpdateCache> staged_cache{65535};
  // The live asked-for runs by id (a leaf: nothing is called while held),
  // and whether the stored ones were put back after a start.
  bound::Guarded<std::map<std::string, AskedRunEntry>> asked_runs{65535};
  std::atomic<bool> runs_restored{false};
};

}  // namespace halvorix::daemon
