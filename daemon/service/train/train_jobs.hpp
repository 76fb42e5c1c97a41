#pragma once
// The merge train's check jobs in the job table: starting the jobs a train
// step asks for (through admission, so that queued runs start by most
// expected landings first), cancelling them by their keys or by a test over
// the job, and the job table's answers the train reads of a commit (whether
// its job waits or runs, when it started) and the job capacity it sizes
// batches by.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/train/train_job_request.hpp"

namespace halvorix::daemon {

struct TenantService;
struct JobEntry;

// A check job as the cancelling tests read it.
struct TrainJobLook {
  std::string move;  // the `from` of the move it belongs to
  std::string target;
  std::optional<std::string> train_key;  // none for a job that names none
  std::optional<std::string> commit;
  bool batch = false;
};
TrainJobLook train_job_look(const JobEntry& job);

// Starts a check job for each request that admission lets start now; one
// that must wait keeps its place in the wait queue, ordered by its expected
// merges within its class. A request whose key already has a live job is
// passed over. The list ends at its first empty entry (no key, no move).
void start_train_jobs(TenantService& service, const Repo& repo, const std::vector<TrainJobRequest>& requests);
// One request of `start_train_jobs`: whether its job started, waits in the
// queue (keeping the request in its entry), or was live already.
enum class TrainJobStart { started, queued, live };
TrainJobStart start_train_job(TenantService& service, const Repo& repo, const TrainJobRequest& r);
// What a train job's judging is given of its request: the move, the target,
// the commit it checks (`merge`, else `head`; on `onto` when given), the
// label and the move's configuration branch, which governs the judging.
JobResultInput train_job_input(const TrainJobRequest& r);

// Under the job lock: cancels each of the repo's running jobs the test holds
// for, recording the reason and the short text on it. Gives how many.
size_t cancel_jobs_where(TenantService& service, std::string_view repo,
                         const std::function<bool(const TrainJobLook&)>& test, std::string_view reason,
                         std::string_view short_text);

// "cancelled: the merge queue no longer needs this batch".
inline constexpr std::string_view kBatchNotNeeded = "cancelled: the merge queue no longer needs this batch";
// Cancels each of the repo's jobs whose key (key_digest4 of the repo, its
// move, its commit or "", its train key or "") is in `keys`.
void cancel_batch_jobs(TenantService& service, std::string_view repo, const std::vector<std::string>& keys);

// 0: a running job for the commit exists and has not started; 1: it runs; 2:
// there is none.
uint8_t job_state_for_commit(TenantService& service, std::string_view repo, std::string_view commit);
// job_state_for_commit of every commit a running job of the repo judges (of
// `only` alone when given), in one look at the job table.
std::map<std::string, uint8_t> job_states_by_commit(TenantService& service, std::string_view repo,
                                                    std::optional<std::string_view> only = std::nullopt);
// When the job for the commit began its first check; none before that.
std::optional<uint64_t> job_started_at(TenantService& service, std::string_view repo, std::string_view commit);

// The checks in flight for the commit (sorted, once each) and the seconds
// left until the soonest of them is expected to end, as the text of the
// time left words them (`worded_secs_left`): known only when every one has
// an expected duration.
struct RunningChecks {
  std::vector<std::string> checks;
  std::optional<uint64_t> secs_left;
};
RunningChecks running_checks(TenantService& service, std::string_view repo, std::string_view commit);

// What the job of a prefix under way is doing before its checks run: a word
// finer than "judging" for the unit state and its text. None when no job
// runs for the commit, or its checks already run (the running checks say it
// then). "preparing" ("on {machine}: {}") once it has a machine; "waiting for
// compute" with the reason the job starter recorded for its move; else
// "starting". The two last end with who holds compute now.
struct PrefixJobView {
  std::string word;
  std::string text;
};
std::optional<PrefixJobView> prefix_job_view(TenantService& service, std::string_view repo, std::string_view commit);

// The job capacity of the repo's usable backends (each enabled backend's
// capacity, or its kind's default); 0 when they cannot be read.
uint64_t usable_job_capacity(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
