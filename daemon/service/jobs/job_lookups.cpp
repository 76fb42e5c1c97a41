/*
 * Answers questions about check jobs for scheduling and display: how pressing a move's work is,
 * what it needs, and when its checks should end. Some functions read the service's shared tables,
 * each under its own lock. The others work on the JobLook copies that job_looks makes under the
 * job lock, so they can scan and calculate with no lock held. move_work_request also fills two
 * caches in service.plans, keyed by repo, move and head commit. The last two functions remove
 * entries: queued jobs and a wait note, or a held stop.
 */
#include "daemon/service/jobs/job_lookups.hpp"

#include "daemon/service/jobs/admission.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "core/train_selection.hpp"
#include <nlohmann/json.hpp>

#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "seam/store.hpp"
#include "seam/timing_writes.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

// The tests run from the strongest claim down and the first match decides, so a promotion that was
// also put first gets 0, not 2. The shared pointer keeps one set of hooks alive for both questions
// asked of it.
uint8_t work_priority_class(TenantService& service, std::string_view repo, std::string_view move) {
  if (move.starts_with(kMergedStepPrefix)) return 0;
  const std::shared_ptr<const OrderHooks> hooks = order_hooks(service);
  if (promotion_has(service, repo, move, *hooks)) return 0;
  if (hooks->forward_text && hooks->forward_text(service, repo, move)) return 1;
  if (is_put_first(service, repo, move)) return 2;
  return 3;
}

// When the backends cannot be read, slots stays 0 and the first comparison answers false: an
// unknown capacity counts as none idle. The queue is locked only after a free slot has been found.
bool has_idle_capacity(TenantService& service) {
  uint64_t slots = 0;
  if (auto backends = effective_backends(service))
    for (const auto& [name, b] : *backends)
      if (b.backend.enabled) slots += b.backend.capacity;
  if (starting_job_count(service) >= slots) return false;
  auto queue = service.waiting_queue.read();
  return queue->empty();
}

MoveWorkRequest move_work_request(TenantService& service, const Repo& repo, std::string_view move,
                                  std::string_view target) {
  (void)target;
  MoveWorkRequest req;
  // The move's own file at the mirror's HEAD, else the default one; both
  // asked of git at once, once for each HEAD the refs record names.
  std::optional<std::string> head;
  // Without a refs record, a head branch or its commit, head stays empty. The request is then
  // worked out afresh from "HEAD" and neither cache is read or written, since no commit would tell
  // an old entry from a new one.
  if (auto refs = stored_mirror_refs(service, repo.repo); refs && refs->head_branch)
    if (auto it = refs->heads.find(*refs->head_branch); it != refs->heads.end()) head = it->second;
  const auto key = std::tuple{repo.repo, std::string(move), head.value_or("")};
  // Counted before anything is read: a series written meanwhile is read
  // again by the next request.
  const uint64_t series_writes = seam::timing_series_writes();
  std::optional<PlansState::WorkSize> size;
  if (head) {
    auto sizes = service.plans.work_sizes.read();
    // A kept size counts only while no series has been written since it was worked out; a new head
    // commit misses through the key itself.
    if (const auto* kept = sizes->find(key); kept && kept->series_writes == series_writes) size = *kept;
  }
  if (!size) {
    std::shared_ptr<const config::BranchFile> file;
    // Tells a cache miss from a kept null pointer, which records that this head gave no usable
    // file and spares asking git again.
    bool known = false;
    if (head) {
      // This lock ends with the block, so it is not held during the git read below.
      auto files = service.plans.work_files.lock();
      if (const auto* kept = files->find(key)) {
        file = *kept;
        known = true;
      }
    }
    if (!known) {
      const auto mirror = repo_mirror_path(service, repo.repo);
      auto texts = config::branch_file_texts_at(mirror, head.value_or("HEAD"), {std::string(move), "default"});
      // The default text stands in only when the move has no file of its own. An own file that
      // does not parse leaves `file` null, and the request keeps its default seconds.
      const std::optional<std::string>& text = texts[0] ? texts[0] : texts[1];
      if (text)
        if (auto parsed = config::parse_branch_file(*text))
          file = std::make_shared<const config::BranchFile>(std::move(*parsed));
      if (head) service.plans.work_files.lock()->assign(key, file);
    }
    size.emplace();
    size->series_writes = series_writes;
    size->secs = req.secs;
    if (file) {
      const seam::TenantStore store = service.tenant_store();
      uint64_t secs = 0;
      // The outer optional says whether the store was asked, the inner one what it answered, so an
      // answer of none is not asked for again.
      std::optional<std::optional<double>> typical;  // read once, when a check has no samples
      for (const auto& [name, check] : file->checks) {
        const std::string run_key = hashed_run_key(repo.repo, file->to, name);
        // The longest check sets the seconds, not the sum: medians of 42.3 and 80 give 43 and 80,
        // so 80. A check without a median counts as 300 and may therefore decide the result.
        uint64_t s = kUnknownCheckSecs;
        if (auto median = store::median_recent_duration(store, run_key)) s = static_cast<uint64_t>(std::ceil(*median));
        secs = std::max(secs, s);
        // Processor samples are looked for under the run key, then under the bare check name, and
        // last as the store's typical value. If all three are missing, the check leaves cpus as it
        // was.
        std::optional<double> cpu = store::read_cpu_samples(store, run_key);
        if (!cpu) cpu = store::read_cpu_samples(store, name);
        if (!cpu) {
          if (!typical) typical = store::typical_cpu(store);
          cpu = *typical;
        }
        if (cpu) size->cpus = std::max(size->cpus.value_or(*cpu), *cpu);
      }
      // A file without checks would otherwise ask for 0 seconds.
      size->secs = file->checks.empty() ? kUnknownCheckSecs : secs;
      size->high = config::highest_check_priority(*file) == config::Priority::high;
    }
    if (head) service.plans.work_sizes.lock()->assign(key, *size);
  }
  req.secs = size->secs;
  req.cpus = size->cpus;
  // Asked anew on each request and kept out of the cached size, because being put first or
  // promoted can change without a new head commit or series write.
  if (is_put_first(service, repo.repo, move) || promotion_has(service, repo.repo, move))
    req.urgent = true;
  else
    req.urgent = size->high;
  return req;
}

WorkRequest work_request_of(const MoveWorkRequest& r) {
  WorkRequest out;
  out.secs = static_cast<double>(r.secs);
  out.cpus = r.cpus;
  out.urgent = r.urgent;
  return out;
}

// The job lock is held until the whole table is copied, so the looks agree with one another. They
// own their strings and stay valid after jobs leave the table.
std::vector<JobLook> job_looks(TenantService& service) {
  std::vector<JobLook> out;
  auto jobs = service.jobs.lock();
  out.reserve(jobs->size());
  for (const auto& [id, job] : *jobs) {
    JobLook l;
    l.repo = job.repo;
    l.move = job.move;
    // A job serving nothing becomes an empty string here, so a look-up given an empty key has to
    // rule such jobs out itself.
    l.serves = job.spec.serves.value_or("");
    l.kind = job.spec.kind;
    for (const JobCheck& c : job.checks) l.checks.push_back(JobLook::Check{c.name, c.began_secs, c.expected_secs});
    l.stop_text = job.stop_text.value_or("");
    l.waiting_until = job.waiting_until;
    l.created_at = job.created_at;
    l.cancelled = job.cancel.is_cancelled();
    l.running = job.running();
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<MoveCheckJob> move_check_rows(std::span<const std::string> checks, const CheckMedian& median,
                                          const std::optional<MoveJobState>& jobs,
                                          std::optional<uint64_t> expected_start, uint64_t now) {
  // Callers may pass one check several times, from several jobs or an earlier result; sorting
  // first lets unique drop all repeats.
  std::vector<std::string> names(checks.begin(), checks.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Rounds up, 41.2 to 42, so an end is not promised early. NaN, infinity and negative values give
  // none, as casting the first two to an integer is undefined.
  const auto whole_up = [](double secs) -> std::optional<uint64_t> {
    if (!std::isfinite(secs) || secs < 0) return std::nullopt;
    return static_cast<uint64_t>(std::ceil(secs));
  };
  std::vector<MoveCheckJob> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    MoveCheckJob row;
    row.check = name;
    if (median)
      if (auto m = median(name)) row.expected = whole_up(*m);
    if (!jobs) {
      row.state = "queued";
    } else if (auto judged = std::find_if(jobs->judged.begin(), jobs->judged.end(),
                                          [&](const auto& j) { return j.first == name; });
               judged != jobs->judged.end()) {
      row.state = "done";
      row.result = judged->second ? "green" : "red";
      out.push_back(std::move(row));
      // Skips the due time below: a finished check has none.
      continue;
    } else if (auto running = std::find_if(jobs->running.begin(), jobs->running.end(),
                                           [&](const MoveJobState::Running& r) { return r.name == name; });
               running != jobs->running.end()) {
      row.state = "running";
      row.started = running->started;
      // An own estimate that is not usable leaves the median in place.
      if (running->own_secs)
        if (auto own = whole_up(*running->own_secs)) row.expected = own;
      // An overdue check is due now, not in the past: started at 100 with 50 expected, it shows
      // 150 until then, and 170 when now is 170.
      if (row.expected) row.eta = std::max(now, running->started + *row.expected);
      out.push_back(std::move(row));
      continue;
    } else {
      row.state = "waiting";
    }
    if (expected_start && row.expected) row.eta = *expected_start + *row.expected;
    out.push_back(std::move(row));
  }
  return out;
}

// One unknown check makes the whole sum unknown rather than too small. An empty median function
// does the same, unless there are no checks, where the sum is 0.
std::optional<double> expected_checks_secs(std::span<const std::string> checks, const CheckMedian& median) {
  double sum = 0;
  for (const std::string& name : checks) {
    std::optional<double> m = median ? median(name) : std::nullopt;
    if (!m) return std::nullopt;
    sum += *m;
  }
  return sum;
}

std::optional<std::vector<MoveCheckJob>> move_check_jobs(std::span<const JobLook> jobs, const MoveView& move,
                                                         const core::MoveVerdict* newest, uint64_t now,
                                                         const CheckMedian& median) {
  std::optional<MoveJobState> state;
  std::vector<std::string> names;
  for (const JobLook& j : jobs) {
    if (j.repo != move.repo || j.move != move.from || !j.running || j.cancelled) continue;
    // Set even for a job without checks, so a live job gives a list, perhaps an empty one, and
    // none means no live job.
    if (!state) state.emplace();
    for (const JobLook::Check& c : j.checks) {
      names.push_back(c.name);
      // A check without a start has not begun: it waits.
      if (c.started && *c.started != 0) state->running.push_back(MoveJobState::Running{c.name, *c.started, c.expected_secs});
    }
  }
  // `judged` is left empty, so rows from here are "running" or "waiting". A check named only by
  // the newest result shows as waiting, whatever its word there.
  if (!state) return std::nullopt;
  if (newest)
    for (const auto& [check, word] : newest->checks) names.push_back(check);
  // With a job the move's checks are expected to start now.
  return move_check_rows(names, median, state, now, now);
}

std::optional<std::vector<MoveCheckJob>> move_check_jobs(TenantService& service, const MoveView& move,
                                                         const core::MoveVerdict* newest, uint64_t now) {
  // The snapshot is complete and the job lock released before any median is read from the store.
  const std::vector<JobLook> jobs = job_looks(service);
  const seam::TenantStore store = service.tenant_store();
  const std::string to = move.to;
  const CheckMedian median = [&](std::string_view check) {
    return store::median_recent_duration(store, hashed_run_key(move.repo, to, check));
  };
  return move_check_jobs(jobs, move, newest, now, median);
}

std::optional<MoveEta> move_eta(const MoveView& move, std::span<const MoveCheckJob> checks) {
  // The checks' own end only when every check not yet done has one: a check
  // still waiting for its start leaves the move's end unknown from them.
  std::optional<uint64_t> latest;
  // Ends of 500 and 650 give 650; if a third check has no end, the answer falls through to the
  // train or the queue. With all checks done or none listed, `latest` is empty and it falls
  // through as well.
  bool every = true;
  for (const MoveCheckJob& c : checks) {
    if (c.state == "done") continue;
    if (!c.eta) every = false;
    else latest = latest ? std::max(*latest, *c.eta) : *c.eta;
  }
  if (latest && every) return MoveEta{*latest, "checks"};
  if (move.wait && move.wait->unit && move.wait->eta) return MoveEta{*move.wait->eta, "train"};
  if (move.eta && move.eta->verdict) return MoveEta{*move.eta->verdict, "queue"};
  return std::nullopt;
}

// Reads the stop text and the cancel flag, not the look's `running`.
bool live_job_of_kind(std::span<const JobLook> jobs, std::string_view repo, std::string_view move, uint8_t kind) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const JobLook& j) {
    return j.repo == repo && j.move == move && j.kind == kind && j.stop_text.empty() && !j.cancelled;
  });
}

std::optional<uint64_t> earliest_start_serving(std::span<const JobLook> jobs, std::string_view repo,
                                               std::string_view serves) {
  std::optional<uint64_t> out;
  // Keeps the smallest time seen. A check without a start counts its job's creation time, and
  // finishing or cancelled jobs take part too.
  auto take = [&out](uint64_t t) { out = out ? std::min(*out, t) : t; };
  for (const JobLook& j : jobs) {
    if (j.repo != repo || j.serves != serves) continue;
    if (j.checks.empty()) {
      take(j.created_at);
      continue;
    }
    for (const auto& c : j.checks) take(c.started.value_or(j.created_at));
  }
  return out;
}

uint8_t serving_state(std::span<const JobLook> jobs, std::string_view repo, std::string_view serves) {
  bool any = false;
  for (const JobLook& j : jobs) {
    if (j.repo != repo || j.serves != serves || !j.running) continue;
    any = true;
    // One job no longer waiting settles the answer, so the scan stops here; `any` then separates
    // "all waiting" from "none found".
    if (!j.waiting_until) return 1;
  }
  return any ? 0 : 2;
}

std::pair<std::vector<std::string>, std::optional<uint64_t>> checks_running_serving(std::span<const JobLook> jobs,
                                                                                    std::string_view repo,
                                                                                    std::string_view serves,
                                                                                    uint64_t now) {
  // Names are merged across jobs but ends are not: two jobs running the same check give one name
  // and two ends, and the sooner counts.
  std::set<std::string> names;
  std::vector<core::JobEnd> ends;
  for (const JobLook& j : jobs) {
    // A job that serves no key is never one of them, whatever is asked.
    if (j.repo != repo || j.serves.empty() || j.serves != serves || !j.running) continue;
    for (const auto& c : j.checks) {
      names.insert(c.name);
      // A check not begun has no end to expect yet.
      ends.push_back(core::JobEnd{c.started ? c.expected_secs : std::nullopt, c.started.value_or(0)});
    }
  }
  std::optional<uint64_t> secs;
  if (!ends.empty())
    if (auto left = core::soonest_end_seconds(ends, now)) secs = *std::min_element(left->begin(), left->end());
  return {std::vector<std::string>(names.begin(), names.end()), secs};
}

void forget_merged_step(TenantService& service, std::string_view repo, std::string_view commit) {
  const std::string move = std::string(kMergedStepPrefix) + std::string(commit);
  {
    // The inner block releases the queue before the notes are locked, so the two locks are never
    // held together here.
    auto queue = service.waiting_queue.lock();
    drop_jobs_for(*queue, repo, move);
  }
  auto notes = service.wait_notes.lock();
  notes->erase({std::string(repo), move});
}

void clear_stop(TenantService& service, std::string_view repo, std::string_view move) {
  // The lock is a temporary that ends with this statement, so `held` is already free, and the
  // entry gone, when the tallies are written.
  service.held.lock()->erase(RepoBranch{std::string(repo), std::string(move)});
  save_kept_tallies(service);
}

}  // namespace halvorix::daemon
