#pragma once
// A move's check job: move judging asks to start it (or learns why it
// waits), admission places it, and its worker hands the finished job to the
// job-result callback, which judges it on the tenant's compute. Beside it the
// texts move judging shows of a move's job, and the repo step's settling of
// the repo's jobs against the mirror.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_job_request.hpp"

namespace halvorix::daemon {

// What move judging hands over for a move's job.
struct MoveJobRequest {
  uint8_t kind = kJobKindMove;  // 3: a replay, which gives way to live work
  std::optional<uint64_t> change;
  std::string head;                  // the move's head
  std::optional<std::string> base;   // the target commit it is merged onto, when it is
  std::string judged;                // the commit its checks judge
  std::string target;
  std::string on;                    // what the move is judged on
  std::optional<std::string> config;  // the branch file's digest
  bool rules_approved = false;       // the rule files it changes are approved at this head
  friend bool operator==(const MoveJobRequest&, const MoveJobRequest&) = default;
};

// A queued job as its asker asked for it, kept in its queue entry: a move's
// own job as its judging asked for it, or (`train` set) the merge train's
// job for a commit of its chain, as the train step asked for it.
struct QueuedStart {
  Repo repo;
  std::string branch;
  MoveJobRequest request;
  std::optional<TrainJobRequest> train{};
  friend bool operator==(const QueuedStart&, const QueuedStart&) = default;
};

// Starts the move's job when it may start now: false when it may not (the
// reason is left in the move's wait note) or a live job of the kind runs.
bool start_move_judging(TenantService& service, const Repo& repo, std::string_view branch,
                        const MoveJobRequest& request);
// Admits and starts the job; false when it was queued. `asked_noted`: the
// caller noted the ask with the request's head just before.
bool place_move_job(TenantService& service, const Repo& repo, std::string_view branch,
                    const MoveJobRequest& request, bool asked_noted = false);
// Whether the job a queued entry keeps is still the one its asker (the
// move's next judging, or the next train step) would ask for.
bool queued_start_current(TenantService& service, const QueuedStart& start);
// Called when a job gives its slot back: starts, in queue order, the queued
// jobs whose moves and target stand where their asker saw them (a move's
// next judging, or the next train step, would ask for the same job), until
// one finds no machine; the others wait for their repo's step.
void start_queued_moves(TenantService& service);
// The same for a caller that gave its slot back and goes on: a panic is said
// (counted), not thrown.
void start_queued_moves_or_say(TenantService& service);
// Starts the job whose body judges the finished job's move: `check` is the
// target, `to_sha` and `head` the commits it is pinned to.
uint64_t start_move_job(TenantService& service, const Repo& repo, std::string_view move, std::string_view check,
                        std::optional<std::string> to_sha, std::optional<std::string> head, JobSpec spec);

// When the move's checks may start (unix seconds): the time its head was
// first seen (now when it was not) plus the smallest debounce of its
// checks. A check's debounce is its own, else 0 when its recorded median is
// under 30 seconds, else the branch file's, else the service's default; 0
// for a file without checks.
uint64_t checks_start_at(TenantService& service, const config::BranchFile& file, std::string_view head,
                         std::string_view repo);
// When a queued move's result is expected, given its own estimate `own`:
// the soonest end of a check in flight (300 s for one without an estimate)
// while that is to come (the service's clock notes it as the turn), else
// now; plus `own`, plus its share of the queue ahead of it (its place times
// `own`, over the jobs running, at least one).
uint64_t queued_eta_at(TenantService& service, std::string_view repo, std::string_view move, uint64_t own);
// When the move's live job was made (none without one).
std::optional<uint64_t> job_created_secs(TenantService& service, std::string_view repo, std::string_view move);

// The line of the move's live job, as a view's count-down: waiting for its
// start, for a machine, preparing, or its checks running; none without a
// live job. The seconds it still waits to start and those its checks have
// run are filled when the view is shown; the neutral text leaves them out.
// Reads no clock.
std::optional<CountDown> job_status_line(TenantService& service, std::string_view repo, std::string_view move);

// The repo step's settling of the repo's jobs: a move's job whose branch has
// a new head in the mirror, or is gone from it, is given up (cancelled with
// the reason). Nothing for a repo in shadow.
void reconcile_repo_jobs(TenantService& service, const Repo& repo, const std::filesystem::path& mirror);

// Move judging's settling of the move's job when the branch file in force
// changed under it: a running job of the move at `head`, merged onto `tip`
// and planned under another branch file than `config`, is given up ("the
// branch file changed"); its checks whose content keys the new file keeps
// finish, the others are cut. A job merged onto another tip, or that
// records no served key, is left to the judging of its own state. Gives the
// run ids given up.
std::vector<uint64_t> supersede_for_branch_file(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view move,
                                                const config::BranchFile& file, std::string_view config,
                                                std::string_view head, std::string_view tip);

}  // namespace halvorix::daemon
