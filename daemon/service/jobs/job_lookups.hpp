#pragma once
// The small questions the repo pass, move judging, the merge train and the
// release steps ask of the tenant's check jobs and their admission: the
// priority class of a piece of work, whether capacity is idle, the work a
// move asks for, and the train's look-ups of the jobs serving a batch.
//
// The look-ups over jobs work on a snapshot of the job table (`JobLook`, one
// per job), which the job table gives under its lock; they hold no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// A move key of a release step after a merge: "merged step @{commit}".
inline constexpr std::string_view kMergedStepPrefix = "merged step @";

// 0 merged-commit steps and promotions; 1 a change the forward step holds a
// text for; 2 a change put first; 3 everything else.
uint8_t work_priority_class(TenantService& service, std::string_view repo, std::string_view move);

// Idle: fewer jobs starting than the run slots of the enabled backends in
// force, and nothing waiting in the queue.
bool has_idle_capacity(TenantService& service);

// What a move's job asks of admission.
struct MoveWorkRequest {
  uint64_t secs = 300;         // the longest expected check
  std::optional<double> cpus;  // the largest expected processor use
  bool urgent = false;
  friend bool operator==(const MoveWorkRequest&, const MoveWorkRequest&) = default;
};

// Expected seconds of a check without recorded durations.
inline constexpr uint64_t kUnknownCheckSecs = 300;

// The request of a move: from the branch file that governs it at the
// mirror's default branch, the recorded durations and processor samples of
// its checks, and whether it is put first, a promotion or holds a check of
// `high` priority.
MoveWorkRequest move_work_request(TenantService& service, const Repo& repo, std::string_view move,
                                  std::string_view target);

// The request admission is given for a move: its `secs`, `cpus` and
// `urgent`, every other field empty.
WorkRequest work_request_of(const MoveWorkRequest& r);

// One check job as the look-ups read it.
struct JobLook {
  std::string repo;
  std::string move;
  std::string serves;  // the train key of the batch it serves, or empty
  uint8_t kind = 0;
  struct Check {
    std::string name;
    std::optional<uint64_t> started;        // unix seconds
    std::optional<double> expected_secs;
  };
  std::vector<Check> checks;
  std::string stop_text;
  std::optional<uint64_t> waiting_until;  // set while it waits for its start time
  uint64_t created_at = 0;
  bool cancelled = false;
  bool running = true;  // false once it is finishing or cancelled
};

// A snapshot of the job table, one look a job in run-id order.
std::vector<JobLook> job_looks(TenantService& service);

// One check a move runs ("running", with when it began, its expected seconds
// and so its expected end) or waits to run ("waiting").
struct MoveCheckJob {
  std::string check;
  std::string state;
  std::optional<std::string> result;  // its result word, once it has one
  std::optional<uint64_t> started;
  std::optional<uint64_t> expected;
  std::optional<uint64_t> eta;
};
// A move's job state: the checks already judged (name, passed) and those
// running (name, start, their own estimate of their seconds).
struct MoveJobState {
  struct Running {
    std::string name;
    uint64_t started = 0;
    std::optional<double> own_secs;
  };
  std::vector<std::pair<std::string, bool>> judged;
  std::vector<Running> running;
};
// The median of a check's recent durations under its run key, none without
// any.
using CheckMedian = std::function<std::optional<double>(std::string_view check)>;

// One row per check, in name order: "queued" without a job state; "done"
// (green or red) once judged, even when also listed running; "running"
// with its start, its own estimate rounded up standing for the median, and
// its result due at the later of now and its expected end; else "waiting".
// A check queued or waiting is due at the expected start plus its expected
// seconds when both are known.
std::vector<MoveCheckJob> move_check_rows(std::span<const std::string> checks, const CheckMedian& median,
                                          const std::optional<MoveJobState>& jobs,
                                          std::optional<uint64_t> expected_start, uint64_t now);

// The sum of the checks' medians (real seconds), or none as soon as one
// check has no recorded durations; 0 for no checks.
std::optional<double> expected_checks_secs(std::span<const std::string> checks, const CheckMedian& median);

// The checks of the move's live jobs and of its newest check result, as
// move_check_rows gives them with the jobs' running checks as the job state;
// none when the move has no live job.
std::optional<std::vector<MoveCheckJob>> move_check_jobs(std::span<const JobLook> jobs, const MoveView& move,
                                                         const core::MoveVerdict* newest, uint64_t now,
                                                         const CheckMedian& median = {});
std::optional<std::vector<MoveCheckJob>> move_check_jobs(TenantService& service, const MoveView& move,
                                                         const core::MoveVerdict* newest, uint64_t now);

// When the move's check result should be in, and on what it is reckoned:
// "checks" (the latest expected end of its checks, when each check not done
// has one), "train" (its
// train unit's expected time), "queue" (its queue turn's); none otherwise.
struct MoveEta {
  uint64_t verdict = 0;
  std::string basis;
};
std::optional<MoveEta> move_eta(const MoveView& move, std::span<const MoveCheckJob> checks);

// A running job of that kind for the move: no stop text, not cancelled.
bool live_job_of_kind(std::span<const JobLook> jobs, std::string_view repo, std::string_view move, uint8_t kind);
// The earliest check start over every job serving the key (a job without
// checks counts its creation time); none when no job serves it.
std::optional<uint64_t> earliest_start_serving(std::span<const JobLook> jobs, std::string_view repo,
                                               std::string_view serves);
// 2 when no running job serves the key; 1 when one is past its start time;
// 0 when all still wait for it.
uint8_t serving_state(std::span<const JobLook> jobs, std::string_view repo, std::string_view serves);
// The names of the checks in flight for the key (sorted, once each) and the
// seconds until the soonest is expected to end (none without a check, or
// when one has no expected seconds or has not begun).
std::pair<std::vector<std::string>, std::optional<uint64_t>> checks_running_serving(std::span<const JobLook> jobs,
                                                                                    std::string_view repo,
                                                                                    std::string_view serves,
                                                                                    uint64_t now);

// Drops the repo's queued jobs of the merged step of the commit, then the
// move's wait note.
void forget_merged_step(TenantService& service, std::string_view repo, std::string_view commit);

// Rejudging's clean-up: the stop a person's cancel left on the move (the
// `held` entry of (repo, move)) is removed, and the kept tallies are written.
void clear_stop(TenantService& service, std::string_view repo, std::string_view move);

}  // namespace halvorix::daemon
