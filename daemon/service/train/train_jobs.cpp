/*
 * Turns train requests into check jobs and answers the train's questions about them by scanning
 * the shared job table. A request passes the live-key test and then admission; if admitted it
 * becomes a JobSpec handed to a worker whose body runs the judging, otherwise it waits as a queue
 * entry. The start path fills the spec slots that the later scans match on, so the request key,
 * train key and commit must keep the same slots on both sides. The scans take the jobs lock and
 * pass over jobs that are no longer running. Where texts or estimates are needed, the values are
 * copied out first and worded after the lock is released.
 */
#include "daemon/service/train/train_jobs.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/move_turn.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "daemon/service/train/train_keys.hpp"

namespace halvorix::daemon {

namespace detail_train_jobs {

// Only train jobs fill `train_key` and `batch`; for another kind `spec.serves` and `spec.flag` are
// not read as such, so the key stays none and `batch` false.
TrainJobLook look_of(const JobEntry& job) {
  TrainJobLook l;
  l.move = job.move;
  l.target = job.spec.target;
  if (job.spec.kind == kJobKindTrain) {
    l.train_key = job.spec.serves;
    l.batch = job.spec.flag != 0;
  }
  l.commit = job.spec.head;
  return l;
}

// Matches on `spec.third`, the slot start_train_job stores the request key in. A request still
// waiting in the queue has no job here and so does not count as live.
bool key_live(TenantService& service, std::string_view repo, std::string_view key) {
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs)
    if (job.repo == repo && job.spec.kind == kJobKindTrain && job.spec.third == std::optional<std::string>(key) &&
        job.running())
      return true;
  return false;
}

// The request is turned into judging input at once and captured by value, so the body may run on a
// worker long after `r` is gone.
TrainJobBody judging_body(const TrainJobRequest& r) {
  return [request = train_job_input(r)](const ServiceHandle& svc, const JobContext& context,
                                        std::filesystem::path clone, const JobHandle& handle,
                                        const TrailSink&) -> Status {
    // The captured input is const inside the lambda, so the fields that belong to this run are
    // filled in on a copy.
    JobResultInput in = request;
    in.repo = context.repo;
    in.work_dir = std::move(clone);
    in.work_dir_fetched = true;  // job_work_clone fetches it beside the judging's first steps
    in.checkout_from_mirror = true;
    in.job = std::make_shared<JobHandle>(handle.clone_handle());
    // The callback owns its own clone of the handle; capturing the parameter by reference would
    // tie it to the duration of this call.
    in.progress = [handle = handle.clone_handle()](std::string_view text) { handle.note_progress(text); };
    return job_result_callback(in, context.repo, *svc);
  };
}

}  // namespace detail_train_jobs

JobResultInput train_job_input(const TrainJobRequest& r) {
  JobResultInput in;
  in.from = r.from;
  in.to = r.to;
  in.to_sha = r.onto;
  // The merge commit wins when there is one: with head H and merge M the judging checks M, and
  // without a merge it checks H.
  in.head = r.merge.value_or(r.head);
  in.on = r.label;
  if (!r.config_branch.empty()) in.governing = r.config_branch;
  in.judge_kind = 1;
  return in;
}

TrainJobLook train_job_look(const JobEntry& job) { return detail_train_jobs::look_of(job); }

void start_train_jobs(TenantService& service, const Repo& repo, const std::vector<TrainJobRequest>& requests) {
  // A round's list may end in an empty entry: what follows it is dropped.
  for (const TrainJobRequest& r : requests) {
    // Both fields must be empty to end the list; an entry with a move but no key is still started.
    if (r.key.empty() && r.from.empty()) break;
    (void)start_train_job(service, repo, r);
  }
}

TrainJobStart start_train_job(TenantService& service, const Repo& repo, const TrainJobRequest& r) {
  using namespace detail_train_jobs;
  // The train step and a worker that gave its slot back may both ask for
  // the request: one of them starts its job.
  bound::CheckedGuard starting = service.move_starts.lock();
  // The `move_starts` guard is held until this function returns, so the test and the start act as
  // one step. Without it two callers could both find the key not live and start the same request
  // twice.
  if (key_live(service, repo.repo, r.key)) return TrainJobStart::live;
  WorkRequest work = work_request_of(move_work_request(service, repo, r.from, r.to));
  // This only raises the request to urgent: an urgency already set by move_work_request stays when
  // `put_first` is false.
  if (r.put_first) work.urgent = true;
  // A request that waits keeps itself in its queue entry.
  if (admit_or_queue(service, repo, r.from, r.train_commit, work, r.expected_merges,
                    std::make_shared<const QueuedStart>(QueuedStart{repo, r.from, {}, r}))) {
    // These slots are read back elsewhere: `third` by key_live, `serves` and `flag` by look_of,
    // and `head` by the lookups by commit. Moving a value to another slot breaks those matches
    // without a compile error.
    JobSpec job;
    job.target = r.to;
    job.second = r.label;
    job.head = r.train_commit;
    job.serves = r.train_key;
    job.config = r.train_key;
    job.third = r.key;
    job.real = r.expected_merges;
    job.flag = r.batch ? 1 : 0;
    job.kind = kJobKindTrain;
    // A move tested alone on the target: its candidate is its head made on
    // the target's commit.
    const std::string made_onto = r.onto.value_or(r.made_onto);
    // A batch holds more than one move's story, so it gets no candidate. All three commits must be
    // known, since the candidate records the head, the commit it was made onto and the result
    // together.
    if (!r.batch && !made_onto.empty() && !r.head.empty() && !r.train_commit.empty())
      job.made_from = JobSpec::Candidate{r.head, made_onto, r.train_commit};
    // The override is copied out and its lock is released at the end of this statement, so the
    // body maker is called without holding it.
    std::function<TrainJobBody(const TrainJobRequest&)> make_body = *service.job_body_override.lock();
    TrainJobBody body = make_body ? make_body(r) : judging_body(r);
    // The working clone is fetched while the judging settles the judged
    // commit and places the job, as for a move's own job.
    start_job_worker(service.shared_from_this(), repo, r.from, std::move(job), std::move(body),
                     CloneFetch::beside_body);
    return TrainJobStart::started;
  }
  return TrainJobStart::queued;
}

// Works in two passes: a look under read access, then the cancelling under the full lock. The test
// can therefore run twice for one job and must give its answer without side effects. It also runs
// with the job table locked, so it should stay short.
size_t cancel_jobs_where(TenantService& service, std::string_view repo,
                         const std::function<bool(const TrainJobLook&)>& test, std::string_view reason,
                         std::string_view short_text) {
  // Taken once, so all jobs cancelled by one call carry the same time.
  const auto at = std::chrono::system_clock::now();
  size_t n = 0;
  {
    // Lets a call with nothing to cancel return without asking for write access to the table.
    auto jobs = service.jobs.read();
    if (std::none_of(jobs->begin(), jobs->end(), [&](const auto& kv) {
          return kv.second.repo == repo && kv.second.running() && test(detail_train_jobs::look_of(kv.second));
        }))
      return 0;
  }
  // The table may have changed between the two locks, so the conditions are tested again instead
  // of reusing what the first pass found.
  auto jobs = service.jobs.lock();
  for (auto& [id, job] : *jobs) {
    if (job.repo != repo || !job.running()) continue;
    if (!test(detail_train_jobs::look_of(job))) continue;
    // The texts and marks are set before the cancel is signalled, so code that reacts to the
    // cancel and then takes the jobs lock finds them in place.
    job.stop_text = std::string(short_text);
    job.word = "superseded";
    job.waste = core::Waste::superseded;
    job.cancelled_at = at;
    job.cancel.cancel(reason);
    ++n;
  }
  return n;
}

void cancel_batch_jobs(TenantService& service, std::string_view repo, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // Without a context nothing is still needed: each picked job is cancelled.
  release_train_jobs(
      service, repo,
      [&](const JobEntry& job) {
        // The digest is rebuilt from the job, with a missing commit or train key as empty text.
        // The callers' keys must be made from the same four parts in the same order, or nothing
        // matches.
        const TrainJobLook j = detail_train_jobs::look_of(job);
        const std::string key = key_digest4(repo, j.move, j.commit.value_or(""), j.train_key.value_or(""));
        return std::find(keys.begin(), keys.end(), key) != keys.end();
      },
      kBatchNotNeeded, std::nullopt, std::nullopt, std::chrono::system_clock::now());
}

std::map<std::string, uint8_t> job_states_by_commit(TenantService& service, std::string_view repo,
                                                    std::optional<std::string_view> only) {
  std::map<std::string, uint8_t> out;
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    if (job.repo != repo || !job.spec.head || !job.running()) continue;
    if (only && *job.spec.head != *only) continue;
    // The first running job of a commit (in job order) says its state.
    out.emplace(*job.spec.head, job.runs_on || !job.checks.empty() ? 1 : 0);
    // Reached only after a matching job was recorded, so a lookup of one commit stops at its first
    // running job.
    if (only) break;
  }
  return out;
}

// With `only` given the map holds at most one entry, so its first entry is the answer and an empty
// map means 2.
uint8_t job_state_for_commit(TenantService& service, std::string_view repo, std::string_view commit) {
  const std::map<std::string, uint8_t> states = job_states_by_commit(service, repo, commit);
  return states.empty() ? 2 : states.begin()->second;
}

// The first running job of the commit decides alone: if it has no checks yet the answer is none,
// even if a later job for the same commit has some.
std::optional<uint64_t> job_started_at(TenantService& service, std::string_view repo, std::string_view commit) {
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    if (job.repo != repo || job.spec.head != std::optional<std::string>(commit) || !job.running()) continue;
    if (job.checks.empty()) return std::nullopt;
    // The earliest start is searched for, as the list's order is not relied on: checks begun at
    // 120, 100 and 130 give 100.
    uint64_t first = job.checks.front().began_secs;
    for (const JobCheck& c : job.checks) first = std::min(first, c.began_secs);
    return first;
  }
  return std::nullopt;
}

RunningChecks running_checks(TenantService& service, std::string_view repo, std::string_view commit) {
  std::vector<JobLook> looks;
  {
    // Copies the checks out under the lock, so the estimate below is worked out without blocking
    // the job table.
    auto jobs = service.jobs.lock();
    for (const auto& [id, job] : *jobs) {
      if (job.repo != repo || job.spec.head != std::optional<std::string>(commit) || !job.running()) continue;
      JobLook look;
      look.repo = job.repo;
      look.serves = std::string(commit);
      for (const JobCheck& c : job.checks)
        look.checks.push_back(JobLook::Check{c.name, c.began_secs, c.expected_secs});
      looks.push_back(std::move(look));
    }
  }
  // Asked at the epoch, the seconds left are the soonest end itself; what
  // the text words of it ("under a minute left", "about {} min left") asks
  // the service's clock only whether its instants have come.
  auto [checks, end] = checks_running_serving(looks, repo, commit, 0);
  std::optional<uint64_t> secs;
  if (end) secs = worded_secs_left(*service.clock, *end);
  return RunningChecks{std::move(checks), secs};
}

std::optional<PrefixJobView> prefix_job_view(TenantService& service, std::string_view repo, std::string_view commit) {
  std::optional<std::string> move;
  std::optional<std::string> machine;
  std::vector<std::string> holders;  // the moves of the other jobs that hold compute now
  {
    auto jobs = service.jobs.lock();
    for (const auto& [id, job] : *jobs) {
      if (!job.running()) continue;
      const bool holds = job.runs_on || !job.checks.empty();
      // The first running job for the commit is the one described, and it is kept out of the
      // holders. A further job for the same commit falls through and counts as a holder if it has
      // a machine or checks.
      if (!move && job.repo == repo && job.spec.head == std::optional<std::string>(commit)) {
        if (!job.checks.empty()) return std::nullopt;
        move = job.move;
        machine = job.runs_on;
        continue;
      }
      if (holds) holders.push_back(job.move);
    }
  }
  if (!move) return std::nullopt;
  if (machine) return PrefixJobView{"preparing", preparing_text(*machine, "checks")};
  uint64_t release_path = 0;
  uint64_t put_first = 0;
  // Each holder adds to one count at most, with promotion tested first. Of three holders, one
  // promoted, one put first and one neither, the counts are 1 and 1 while all three names are
  // passed on.
  for (const std::string& h : holders) {
    if (promotion_has(service, repo, h)) ++release_path;
    else if (is_put_first(service, repo, h)) ++put_first;
  }
  const std::string held = holders_text(release_path, put_first, holders);
  // The reason the job starter recorded for the move, while admission still
  // holds work of it (a note outlives the wait it was written for).
  bool held_back = false;
  {
    // The block releases the queue before the notes are locked, so the two locks are not held
    // together here.
    auto queue = service.waiting_queue.lock();
    held_back = std::any_of(queue->begin(), queue->end(),
                            [&](const WaitEntry& e) { return e.repo == repo && e.from == *move; });
  }
  if (held_back) {
    auto notes = service.wait_notes.lock();
    if (auto n = notes->find({std::string(repo), *move}); n != notes->end() && !n->second.shown.empty())
      return PrefixJobView{"waiting for compute", compute_wait_text(n->second.shown, held)};
  }
  return PrefixJobView{"starting", starting_text(held)};
}

uint64_t usable_job_capacity(TenantService& service, const Repo& repo) {
  auto usable = usable_backends(service, repo);
  if (!usable) return 0;
  uint64_t n = 0;
  for (const auto& [name, b] : *usable) {
    if (!b.backend.enabled) continue;
    const uint32_t c = b.backend.capacity;
    // A capacity of 0 means not set: enabled backends with 4 and 0, the second having a default of
    // 2, give 6.
    n += c ? c : config::default_capacity(b.backend);
  }
  return n;
}

}  // namespace halvorix::daemon
