#include "daemon/service/pass/pass.hpp"

#include "exec/decision_watch.hpp"
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/backend_probe.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/pass/pass_durations.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/runner_reaping.hpp"
#include "daemon/service/upkeep/watch_files.hpp"
#include "exec/decision_watch.hpp"
#include "daemon/service/work/brain_step.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

// ---- the channel ------------------------------------------------------------

PassChannel::Sender::Sender(std::shared_ptr<PassChannel> channel) : channel_(std::move(channel)) {
  auto g = channel_->mu_.lock();
  ++channel_->state_.senders;
}

PassChannel::Sender::Sender(const Sender& other) : channel_(other.channel_) {
  auto g = channel_->mu_.lock();
  ++channel_->state_.senders;
}

PassChannel::Sender::~Sender() {
  {
    auto g = channel_->mu_.lock();
    --channel_->state_.senders;
  }
  channel_->cv_.notify_all();
}

void PassChannel::Sender::send(std::string repo) const {
  {
    auto g = channel_->mu_.lock();
    channel_->state_.names.push_back(std::move(repo));
  }
  channel_->cv_.notify_all();
}

std::optional<std::string> PassChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  auto g = mu_.lock();
  for (;;) {
    if (!state_.names.empty()) {
      std::string name = std::move(state_.names.front());
      state_.names.pop_front();
      return name;
    }
    if (state_.senders == 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    cv_.wait_timeout(g, deadline - now);
  }
}

// ---- the pass thread ----------------------------------------------------------

namespace detail_pass {

bool reason_is_live(const std::vector<DueReason>& reasons) {
  for (const auto& r : reasons)
    if (r.reason == "arrival" || r.reason == "change" || r.reason == "push") return true;
  return false;
}

uint64_t rounded_index(size_t n, double q) {
  return static_cast<uint64_t>(std::llround(static_cast<double>(n - 1) * q));
}

HandledStats stats_of(std::vector<uint64_t> v) {
  HandledStats s;
  s.events = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50_ms = v[rounded_index(v.size(), 0.5)];
  s.p90_ms = v[rounded_index(v.size(), 0.9)];
  return s;
}

}  // namespace detail_pass

std::optional<core::Waiting> run_pass_body(TenantService& service, const Repo& repo) {
  try {
    return repo_pass(service, repo);
  } catch (...) {
    const std::string message = service_caught_panic(service, std::current_exception());
    const std::string why = fmt::format("the pass panicked: {}", message);
    seam::journal_line(fmt::format("{} {}: its pass", service.tenant, repo.repo), why);
    return core::Waiting{why, std::string(kPassCouldNotRun), {}};
  }
}

void record_pass_outcome(TenantService& service, std::string_view repo, const std::optional<core::Waiting>& outcome) {
  auto outcomes = service.pass_outcomes.lock();
  if (outcome) (*outcomes)[std::string(repo)] = *outcome;
  else outcomes->erase(std::string(repo));
}

void pass_thread_main(PassTask task) {
  bound::ThreadLabelScope label(task.label);
  TenantService& service = *task.service;
  const std::string name = task.repo.repo;
  auto work_lock = events::repo_work_lock(service, name);
  auto held = work_lock->try_lock();
  if (!held) {
    // A step (or an earlier pass) is in this repo: it is passed again later.
    service.running_passes.lock()->erase(name);
    task.done.send(name);
    return;
  }
  std::vector<DueReason> reasons = events::take_due_reasons(service, name);
  std::optional<seam::WhyGuard> why;
  if (detail_pass::reason_is_live(reasons)) why.emplace(seam::take_why());
  std::optional<core::Waiting> outcome = run_pass_body(service, task.repo);
  events::record_pass_result(service, name, outcome);
  events::record_due_waits(service, name, reasons);
  why.reset();
  reasons.clear();
  record_pass_outcome(service, name, outcome);
  std::optional<PassProblem> notice;
  if (outcome) notice = PassProblem{outcome->why, outcome->shown};
  // Still under the repo's work lock: a step that ends after this pass is
  // not overwritten by the pass's older result.
  finish_repo_pass(service, name, notice);
  held->unlock();
  task.done.send(name);
}

// ---- the kept pass threads -------------------------------------------------------

namespace detail_pass {

// A thread started for each repo at every pass cost more than the pass of an
// idle repo itself. Pass threads are kept instead: a kept thread takes the
// passes handed to it one after another, named and labelled for each. Up to
// kKeptPassThreads wait for the next pass; more start while passes wait, and
// end once none waits. A pass waits for a free thread at most kPassThreadWait,
// then it gets a thread of its own: a slow repo never holds the others up.
constexpr size_t kKeptPassThreads = 4;
constexpr auto kPassThreadWait = std::chrono::milliseconds(100);

struct PassThreads {
  // A task is held by pointer: nothing of it (its sender takes the
  // channel's lock) is made or dropped under the threads' own lock.
  struct Queued {
    std::unique_ptr<PassTask> task;
    std::chrono::steady_clock::time_point since;
  };
  bound::CheckedMutex mu{bound::leaf_lock_level};
  bound::CheckedCondVar handed;
  std::deque<Queued> queue;
  size_t idle = 0;      // threads waiting for a pass
  size_t starting = 0;  // threads started that have not come for one yet
  size_t threads = 0;   // threads alive, starting ones included
};

// Never destroyed: a kept thread outlives every service.
PassThreads& pass_threads() {
  static auto* all = new PassThreads();
  return *all;
}

std::string pass_thread_name(std::string_view repo) {
  std::string name = fmt::format("pass {}", repo);
  if (name.size() > 15) name.resize(15);  // the platform's limit
  return name;
}

void pass_thread_loop() {
  PassThreads& all = pass_threads();
  bool first = true;
  for (;;) {
    std::unique_ptr<PassTask> task;
    {
      auto g = all.mu.lock();
      if (first) {
        --all.starting;
        first = false;
      }
      if (all.queue.empty() && all.idle >= kKeptPassThreads) {
        --all.threads;
        return;
      }
      ++all.idle;
      while (all.queue.empty()) (void)all.handed.wait_timeout(g, std::chrono::seconds(60));
      --all.idle;
      task = std::move(all.queue.front().task);
      all.queue.pop_front();
    }
    const std::string name = pass_thread_name(task->repo.repo);
    name_this_thread(name);
    bound::rename_lock_thread(name);
    pass_thread_main(std::move(*task));
    task.reset();
    name_this_thread("pass");
  }
}

Status start_pass_threads(size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (auto started = spawn_named_thread("pass", [] { pass_thread_loop(); }); !started) {
      auto g = pass_threads().mu.lock();
      pass_threads().threads -= n - i;
      pass_threads().starting -= n - i;
      return started;
    }
  return ok();
}

// Hands the task to a kept thread, starting one when none is free and fewer
// than kKeptPassThreads live. An error when no thread could start and none
// lives to take it: the task is taken back.
Status hand_pass(PassTask task) {
  PassThreads& all = pass_threads();
  auto held = std::make_unique<PassTask>(std::move(task));
  const PassTask* handed = held.get();
  bool start = false;
  {
    auto g = all.mu.lock();
    all.queue.push_back({std::move(held), std::chrono::steady_clock::now()});
    start = all.queue.size() > all.idle + all.starting && all.threads < kKeptPassThreads;
    if (start) {
      ++all.threads;
      ++all.starting;
    }
  }
  all.handed.notify_one();
  if (!start) return ok();
  Status started = start_pass_threads(1);
  if (started) return ok();
  std::unique_ptr<PassTask> back;
  {
    auto g = all.mu.lock();
    if (all.threads > 0) return ok();
    auto it = std::find_if(all.queue.begin(), all.queue.end(),
                           [&](const PassThreads::Queued& q) { return q.task.get() == handed; });
    if (it != all.queue.end()) {
      back = std::move(it->task);
      all.queue.erase(it);
    }
  }
  return started;
}

// Starts a thread for each pass that waited kPassThreadWait (every waiting
// pass with `every`) beyond the threads free for them; when the next pass
// comes due, or none while none waits.
std::optional<std::chrono::steady_clock::time_point> relieve_waiting_passes(bool every) {
  PassThreads& all = pass_threads();
  const auto now = std::chrono::steady_clock::now();
  size_t n = 0;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    auto g = all.mu.lock();
    size_t free = all.idle + all.starting;
    for (const PassThreads::Queued& q : all.queue) {
      if (free > 0) {
        --free;
        continue;
      }
      if (every || now - q.since >= kPassThreadWait) ++n;
      else if (!next) next = q.since + kPassThreadWait;
    }
    all.threads += n;
    all.starting += n;
  }
  if (n > 0) (void)start_pass_threads(n);
  return next;
}

}  // namespace detail_pass

HandledSummary summarize_handled_reasons(const std::deque<std::pair<std::string, uint64_t>>& ring) {
  HandledSummary out;
  std::vector<uint64_t> all;
  std::map<std::string, std::vector<uint64_t>> by_kind;
  for (const auto& [reason, ms] : ring) {
    all.push_back(ms);
    by_kind[reason].push_back(ms);
  }
  out.all = detail_pass::stats_of(std::move(all));
  for (auto& [reason, list] : by_kind) out.by_kind[reason] = detail_pass::stats_of(std::move(list));
  return out;
}

// ---- the fan-out ----------------------------------------------------------------

bool repo_has_work(TenantService& service, std::string_view repo) {
  const std::string name(repo);
  if (service.event_threads_started.load()) {
    auto events = service.events.lock();
    auto it = events->pending_reasons.find(name);
    if (it != events->pending_reasons.end() && !it->second.empty()) return true;
  }
  {
    auto jobs = service.jobs.lock();
    for (const auto& [number, job] : *jobs)
      if (job.repo == name) return true;
  }
  {
    auto queue = service.waiting_queue.lock();
    for (const auto& q : *queue)
      if (q.repo == name) return true;
  }
  // Statuses whose posts failed wait to be said.
  return has_queued_statuses(service, repo);
}

namespace detail_pass {

// Whether the repo's record and open changes are as its last quiet pass
// left them, and its next full sync not yet due since then (at most 300 s,
// each repo at its own point of the period: the quiet repos of a home do
// not all pass again at once).
bool repo_is_quiet(TenantService& service, const Repo& repo, uint64_t now) {
  std::optional<QuietRepo> quiet;
  {
    auto map = service.quiet_repos.lock();
    auto it = map->find(repo.repo);
    if (it == map->end()) return false;
    quiet = it->second;
  }
  if (!(quiet->repo == repo)) return false;
  if (now < quiet->at || now >= next_full_sync_at(repo.repo, quiet->at)) return false;
  if (quiet->fingerprints.empty()) return false;
  auto now_keys = open_change_fingerprints(service, repo);
  return now_keys && *now_keys == quiet->fingerprints;
}

void fan_out(const ServiceHandle& service_handle, const std::vector<Repo>& repos) {
  TenantService& service = *service_handle;
  auto channel = std::make_shared<PassChannel>();
  std::set<std::string> awaited;
  const uint64_t now_secs = core::now_unix_secs();
  {
    PassChannel::Sender sender(channel);
    for (const Repo& repo : repos) {
      const bool work = repo_has_work(service, repo.repo);
      if (!work && repo_is_quiet(service, repo, now_secs)) continue;
      {
        auto running = service.running_passes.lock();
        if (running->contains(repo.repo)) continue;
        running->emplace(repo.repo, RunningPass{std::chrono::steady_clock::now(), false});
      }
      PassTask task{repo, sender, repo_label(service, repo.repo), service_handle};
      auto started = hand_pass(std::move(task));
      if (started) {
        awaited.insert(repo.repo);
        continue;
      }
      service.running_passes.lock()->erase(repo.repo);
      const std::string detail = fmt::format("no thread for its pass: {}", started.error().to_string());
      seam::journal_line(fmt::format("{} {}: its pass", service.tenant, repo.repo), detail);
      (*service.pass_problems.lock())[repo.repo] = PassProblem{detail, std::string(kPassCouldNotStart)};
      record_pass_outcome(service, repo.repo, core::Waiting{detail, std::string(kPassCouldNotStart), {}});
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + bound::seconds_as_duration(service.pass);
  auto next_relief = relieve_waiting_passes(false);
  while (!awaited.empty()) {
    const auto until = next_relief ? std::min(deadline, *next_relief) : deadline;
    auto name = channel->receive_until(until);
    if (name) {
      awaited.erase(*name);
      stamp_pass_clock(service);
    } else if (const auto now = std::chrono::steady_clock::now(); now >= deadline || now < until) {
      break;  // the deadline, or every sender gone
    }
    next_relief = relieve_waiting_passes(false);
  }
  // A pass still waiting for a thread when the loop stops waiting gets one.
  if (!awaited.empty()) (void)relieve_waiting_passes(true);
}

}  // namespace detail_pass

void run_pass(const ServiceHandle& service_handle) {
  TenantService& service = *service_handle;
  const auto started = std::chrono::steady_clock::now();
  stamp_pass_clock(service);

  retention_step(service);
  // The asked-for runs a stopped daemon left running end; its queued ones
  // wait again.
  restore_stored_runs(service);
  // The compute's probe, when its settings changed or 600 s passed; then
  // the infrastructure watch's old records go.
  start_backend_probe(service_handle);
  retire_watch_files(service.tenant_store());
  job_watchdog_step(service);

  std::map<std::string, std::string> problems;
  const seam::TenantStore ts = service.tenant_store();
  auto repos = load_repos(ts);
  if (!repos) {
    problems["registry"] =
        infra_failure_text(repos.error(), "its registry", fmt::format("{}: its registry", service.tenant)).shown;
  } else {
    std::set<std::string> names;
    for (const Repo& r : *repos) names.insert(r.repo);
    {
      // Written only when a repo's moves go: a pass that drops none leaves
      // the readers' shared copy standing.
      const auto unregistered = [&](const auto& kv) { return !names.contains(kv.first); };
      bool any = false;
      {
        auto moves = service.moves.read();
        any = std::any_of(moves->begin(), moves->end(), unregistered);
      }
      if (any) std::erase_if(*service.moves.lock(), unregistered);
    }
    {
      auto pass_problems = service.pass_problems.lock();
      std::erase_if(*pass_problems, [&](const auto& kv) { return !names.contains(kv.first); });
    }
    abandon_stalled_passes(service);
    detail_pass::fan_out(service_handle, *repos);
    abandon_stalled_passes(service);
    retire_unregistered_step(service, names);
    // The zazo journals of repos no longer registered go.
    std::vector<zazo::PlansRepo> registered;
    for (const std::string& name : names) registered.push_back(plans_repo(name));
    zazo::forget_unregistered_plans(service.plans.zazo_store, ts, registered);
    const std::map<std::string, PassProblem> kept = *service.pass_problems.lock();
    for (const auto& [repo, problem] : kept) problems[repo] = problem.text;
  }
  // Hook delivery and the runners first: the brain's rebuild below may take
  // a while, and what waits for a delivery should not wait behind it.
  hooks::hook_delivery_step(service_handle);
  reap_runners(service);
  check_shared_services(service);
  // The asked-for runs that are due, parked ones too; none while the
  // registry does not read.
  if (repos) start_asked_runs(service, true);
  queue_sample_step(service);
  brain_pass_step(service);

  {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    auto record = service.loop_record.lock();
    record->pass_secs.push_back(static_cast<uint64_t>(secs.count()));
    while (record->pass_secs.size() > kKeptPassDurations) record->pass_secs.pop_front();
  }
  loop_health_step(service, problems);
  // The feed step turns the alarms into the feed's raised and cleared
  // events (after the incidents step) and queues them for the hooks.
  if (auto hooks = events::events_hooks(service); hooks && hooks->feed_step) hooks->feed_step(service);
  note_pass_duration(pass_duration_key(service.home.string(), service.tenant),
                     std::chrono::steady_clock::now() - started);
  // The pass is the tenant's decision: the load meter watches how long it
  // takes (the train asks it for its pressure note).
  exec::note_wait(service.tenant, std::chrono::steady_clock::now() - started);
  facts_sample_step(service);
  if (auto observer = *service.pass_observer.lock())
    (*observer)(std::chrono::steady_clock::now() - started);
  // What the repo passes freed goes back to the system rather than staying
  // in the allocator until the next pass.
  (void)::malloc_trim(0);
  stamp_pass_clock(service);
}

}  // namespace halvorix::daemon
