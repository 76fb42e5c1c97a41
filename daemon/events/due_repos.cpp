/*
 * Turns reasons to look at a repo into steps, at most one step per repo at a time. Reasons are
 * queued under the events lock, either at once or for a later time; the events thread picks repos
 * that have reasons and no step under way, and gives each a detached thread. The step takes the
 * repo's work lock, takes all its reasons, runs the pass hook and records the outcome and the
 * waits. A second thread compares each repo's open changes with those it last saw and queues a
 * reason when they differ. Stopping sets one flag and wakes both the nappers and the events
 * thread.
 */
#include "daemon/events/due_repos.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "bound/outbound.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/events/ref_watch.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon::events {

namespace detail_due_repos {

inline constexpr size_t kRecentWaitsCapacity = 1000;

// Whole seconds and the rest are converted apart and fractions of a millisecond are dropped:
// 2.5004 seconds give 2000 + 500. A negative span counts as 0.
uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>((d - secs).count()) / 1000000;
}

void nap(TenantService& service, std::chrono::nanoseconds d) { nap_unless_stopping(service, d); }

// The reasons queued for later whose time has come are marked now.
void mark_later_reasons(TenantService& service) {
  // `later` is ordered by time, so the loop ends at the first entry still ahead. The due ones are
  // moved out first because mark_repo_due takes the events lock itself.
  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> due;
  {
    auto ev = service.events.lock();
    while (!ev->later.empty() && ev->later.begin()->first <= now) {
      due.push_back(std::move(ev->later.begin()->second));
      ev->later.erase(ev->later.begin());
    }
  }
  for (const auto& [repo, reason] : due) mark_repo_due(service, repo, reason);
}

// Must agree with the choice in start_due_steps. If a repo with a step under way counted here, the
// events thread would loop without ever waiting until that step ended.
bool pickable(const EventsState& st) {
  for (const auto& [repo, reasons] : st.pending_reasons)
    if (!reasons.empty() && !st.stepping.contains(repo)) return true;
  return false;
}

// Starts a detached thread of that name running `run`: the hook's way when
// one is set; whether it started.
bool start_named_thread(TenantService& service, std::string_view name, std::function<void()> run) {
  const auto hooks = events_hooks(service);
  if (hooks->start_thread) return hooks->start_thread(name, std::move(run));
  return spawn_named_thread(name, std::move(run)).has_value();
}

}  // namespace detail_due_repos

// Runs the body again whenever it returns or throws, until the threads are stopped. Only a throw
// is recorded and followed by a pause, so a body that returns early must do its own waiting.
void keep_thread_running(const ServiceHandle& service, std::string_view name, void (*body)(ServiceHandle)) {
  bound::ThreadLabelScope label(fmt::format("{} {}", service->tenant, name));
  while (!event_threads_stopping(*service)) {
    try {
      body(service);
    } catch (...) {
      record_events_panic(*service, name, std::current_exception());
      detail_due_repos::nap(*service, event_timings(*service).restart_after);
    }
  }
}

// Without the long nap, a hook that returned would be called again at once by keep_thread_running.
// Stopping cuts the nap short.
void issues_thread_body(ServiceHandle service) {
  const auto hooks = events_hooks(*service);
  if (hooks->issues_thread) hooks->issues_thread(service);
  // The body returns only when it stops; wait for the service to stop too.
  detail_due_repos::nap(*service, std::chrono::hours(24 * 365));
}

void pushes_thread_body(ServiceHandle service) { pushes_loop(std::move(service)); }

void stop_event_threads(TenantService& service) {
  TenantEvents& ev = events_of(service);
  {
    // The flag is set under the nap lock, so a thread about to nap either sees it or is already
    // waiting when the notify comes. The events thread waits on another lock, but with a timeout,
    // so it looks at the flag again in any case.
    bound::CheckedGuard held = ev.nap_lock.lock();
    ev.stopping.store(true);
  }
  ev.nap_cv.notify_all();
  service.events_cv.notify_all();
}

bool event_threads_stopping(TenantService& service) { return events_of(service).stopping.load(); }

void nap_unless_stopping(TenantService& service, std::chrono::nanoseconds d) {
  // One sleep for the whole nap: the thread wakes when it is over or when
  // the threads are stopped, not every few milliseconds to look.
  TenantEvents& ev = events_of(service);
  bound::CheckedGuard held = ev.nap_lock.lock();
  (void)ev.nap_cv.wait_timeout_while(held, d, [&] { return !ev.stopping.load(); });
}

void mark_repo_due(TenantService& service, std::string_view repo, std::string_view reason) {
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    auto due = service.due_since.lock();
    // Keeps the earliest time: a repo marked at second 10 and again at 15 stays due since 10. The
    // reasons below are all kept, repeated ones too, each with its own time. The two locks are
    // taken one after the other, never together.
    due->try_emplace(std::string(repo), now);
  }
  {
    auto ev = service.events.lock();
    ev->pending_reasons[std::string(repo)].push_back(DueReason{std::string(reason), now});
  }
  service.events_cv.notify_all();
}

// Wakes no one. The events thread looks at the queue on each turn, so the reason may be marked up
// to one events wait after its time.
void mark_repo_due_after(TenantService& service, std::string_view repo, std::string_view reason,
                         std::chrono::nanoseconds delay) {
  const SteadyTime at = std::chrono::steady_clock::now() + delay;
  auto ev = service.events.lock();
  ev->later.emplace(at, std::pair{std::string(repo), std::string(reason)});
}

// Taking and erasing happen under one lock, so a reason marked afterwards starts a new entry and
// leads to another step.
std::vector<DueReason> take_due_reasons(TenantService& service, std::string_view repo) {
  auto ev = service.events.lock();
  auto it = ev->pending_reasons.find(std::string(repo));
  if (it == ev->pending_reasons.end()) return {};
  std::vector<DueReason> out = std::move(it->second);
  ev->pending_reasons.erase(it);
  return out;
}

std::optional<SteadyTime> take_due_since(TenantService& service, std::string_view repo) {
  // A cheap look under the read lock first, since the repo is often not there to take. Another
  // caller may take the entry before the second lock, so it is looked up again.
  if (!service.due_since.read()->contains(std::string(repo))) return std::nullopt;
  auto due = service.due_since.lock();
  auto it = due->find(std::string(repo));
  if (it == due->end()) return std::nullopt;
  const SteadyTime at = it->second;
  due->erase(it);
  return at;
}

// Every caller for a repo gets the same mutex, made at the first request. The shared pointer keeps
// it alive while a caller holds it.
std::shared_ptr<bound::CheckedMutex> repo_work_lock(TenantService& service, std::string_view repo) {
  auto locks = service.work_locks.lock();
  auto& slot = (*locks)[std::string(repo)];
  if (!slot) slot = std::make_shared<bound::CheckedMutex>(200);
  return slot;
}

void record_due_waits(TenantService& service, std::string_view repo, const std::vector<DueReason>& reasons) {
  TenantEvents& ev = events_of(service);
  // The pointer is copied out, so the observer stays alive during the calls below without its lock
  // being held.
  std::shared_ptr<WaitObserver> observer = *ev.wait_observer.lock();
  const auto hooks = events_hooks(service);
  const SteadyTime now = std::chrono::steady_clock::now();
  // The views point into `reasons`, which outlives them here.
  std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> told;
  {
    auto waits = service.recent_waits.lock();
    for (const auto& r : reasons) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(now - r.noted);
      waits->emplace_back(r.reason, detail_due_repos::whole_ms(wait));
      told.emplace_back(r.reason, wait);
    }
    while (waits->size() > detail_due_repos::kRecentWaitsCapacity) waits->pop_front();
  }
  // The meter and the observer are told after the ring's leaf lock is given
  // up: either may take a lock of its own.
  const std::string meter_key = fmt::format("{}#{}", ev.dir_text, service.tenant);
  for (const auto& [reason, wait] : told) {
    if (hooks->load_meter) hooks->load_meter(meter_key, wait);
    if (observer && *observer) (*observer)(repo, reason, wait);
  }
}

// An empty report means the pass went well and clears what was stored. The full `why` is kept in
// the loop texts only where it differs from the shown text.
void record_pass_result(TenantService& service, std::string_view repo, const std::optional<core::Waiting>& report) {
  const std::string key(repo);
  {
    auto texts = events_of(service).loop_texts.lock();
    texts->told.erase(key);
    texts->why.erase(key);
    if (report) {
      if (report->why != report->shown) texts->why[key] = report->why;
      texts->told[key] = report->shown;
    }
  }
  // The loop status shows the repo's problem from the last pass or step that
  // ended, so a failed step is shown and a step that went through clears an
  // older failure.
  auto problems = service.pass_problems.lock();
  if (report) (*problems)[key] = PassProblem{report->why, report->shown};
  else problems->erase(key);
}

DueWaitSummary due_wait_summary(TenantService& service) {
  DueWaitSummary out;
  auto waits = service.recent_waits.lock();
  for (const auto& [reason, ms] : *waits) {
    out.waits_ms.push_back(ms);
    out.reasons.insert(reason);
  }
  // Sorting breaks the link to the reasons: after this a wait can no longer be matched with what
  // caused it.
  std::sort(out.waits_ms.begin(), out.waits_ms.end());
  return out;
}

// One live reason among several is enough; an empty list is not live.
bool reasons_are_live(const std::vector<DueReason>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(), [](const DueReason& r) {
    return r.reason == "arrival" || r.reason == "change" || r.reason == "push";
  });
}

namespace detail_due_repos {

// The step of a registered repo, holding its work lock for the whole pass.
void step_body(TenantService& service, const Repo& repo) {
  // Other holders of this lock and the pass exclude each other. The running entry is made only
  // after the lock is held, so a step still waiting for it is not shown as running.
  const auto lock = repo_work_lock(service, repo.repo);
  bound::CheckedGuard work = lock->lock();
  {
    auto running = service.steps_running.lock();
    (*running)[repo.repo] = std::chrono::steady_clock::now();
  }
  // Leaves steps_running also while a panic unwinds the step.
  struct EndStep {
    // Declared after the work guard and so destroyed before it: the entry is gone before the next
    // holder can add its own under the same name.
    TenantService& service;
    const std::string& repo;
    ~EndStep() { service.steps_running.lock()->erase(repo); }
  } end_step{service, repo.repo};

  // Taken only once the lock is held, so reasons that came in during the wait are covered by this
  // pass. Those that come later stay queued for the next step.
  const std::vector<DueReason> reasons = take_due_reasons(service, repo.repo);
  std::optional<seam::WhyGuard> live;
  if (reasons_are_live(reasons)) live.emplace(seam::take_why());

  const auto hooks = events_hooks(service);
  if (hooks->repo_pass) record_pass_result(service, repo.repo, hooks->repo_pass(service, repo));
  // The clock is read inside this call, so a wait runs to the end of the pass: a reason marked at
  // 0, with a pass from second 2 to 5, is recorded as 5000 ms.
  record_due_waits(service, repo.repo, reasons);
  if (live) seam::put_why(*live);
}

}  // namespace detail_due_repos

void step_event_body(TenantService& svc, const std::string& repo) {
  auto found = find_repo(svc.tenant_store(), repo);
  if (!found || !*found) {
    // Not registered (or the registry does not read): its reasons go.
    (void)take_due_reasons(svc, repo);
    return;
  }
  detail_due_repos::step_body(svc, **found);
}

void run_step(const ServiceHandle& service, const std::string& repo) {
  TenantService& svc = *service;
  bound::ThreadLabelScope label(fmt::format("{} {}", svc.tenant, repo));
  try {
    step_event_body(svc, repo);
  } catch (...) {
    record_events_panic(svc, fmt::format("step {}", repo), std::current_exception());
  }
  {
    // Reached after a throw as well. A repo left in `stepping` would never be picked again. The
    // notify then lets the events thread pick up reasons that came during the step.
    auto ev = svc.events.lock();
    ev->stepping.erase(repo);
  }
  svc.events_cv.notify_all();
}

size_t start_due_steps(const ServiceHandle& service) {
  TenantService& svc = *service;
  std::vector<std::string> picked;
  {
    auto ev = svc.events.lock();
    for (const auto& [repo, reasons] : ev->pending_reasons) {
      if (reasons.empty() || ev->stepping.contains(repo)) continue;
      picked.push_back(repo);
    }
    // Marked under the same lock as the choice, before any thread exists, so another call cannot
    // start a second step for the same repo.
    for (const auto& r : picked) ev->stepping.insert(r);
  }
  size_t started = 0;
  for (const auto& repo : picked) {
    try {
      // The detached thread owns its handle and its copy of the name, as both must outlive this
      // call.
      std::thread([service, repo] {
        name_os_thread(fmt::format("step {}", repo));
        run_step(service, repo);
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      {
        // The reasons are still pending, so clearing the mark is enough for the repo to be tried
        // again on a later round. The pause also delays the rest of the picked repos.
        auto ev = svc.events.lock();
        ev->stepping.erase(repo);
      }
      detail_due_repos::nap(svc, event_timings(svc).step_retry);
    }
  }
  return started;
}

void events_thread_body(ServiceHandle service) {
  TenantService& svc = *service;
  const std::shared_ptr<TenantEvents> state = events_handle(svc);
  while (!state->stopping.load()) {
    detail_due_repos::mark_later_reasons(svc);
    start_due_steps(service);
    // Read before the events lock: nothing else is taken under it.
    const auto wait = event_timings(svc).events_wait;
    auto ev = svc.events.lock();
    // A reason queued since start_due_steps has already sent its notify, so the queue is checked
    // again under the lock before waiting. The wait gives the lock up, and its timeout bounds how
    // late a delayed reason is noticed.
    if (detail_due_repos::pickable(*ev)) continue;
    if (state->stopping.load()) return;
    svc.events_cv.wait_timeout(ev.guard(), wait);
  }
}

void arrivals_round(TenantService& service, ArrivalsMemory& memory, SteadyTime now) {
  // The parsed registry as it is shared, not a copy of it each round.
  auto repos = load_shared_repos(service.tenant_store());
  if (!repos) return;
  for (const Repo& repo : **repos) {
    if (repo.shadow || repo.paused) continue;
    if (auto it = memory.next_look.find(repo.repo); it != memory.next_look.end() && it->second > now) continue;

    // With a live webhook the repo is looked at every 60 seconds, otherwise every 3. The forge's
    // pace factor stretches that: a factor of 2 gives 120 or 6.
    double every = webhook_live_of(service, repo.repo) ? 60.0 : 3.0;
    double pace = 1.0;
    if (auto conn = forge_client_of(service, repo, repo.shadow); conn && conn->forge) pace = conn->forge->pace_factor();
    every *= pace;
    // Set before asking for the changes, so a repo whose request fails also waits its full
    // interval.
    memory.next_look[repo.repo] =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(every));

    auto why = seam::push_why("watch", repo.repo, "");
    auto keys = open_change_keys(service, repo);
    if (keys) {
      auto seen = memory.seen_changes.find(repo.repo);
      // The first look at a repo counts as a difference, so each watched repo is marked once after
      // the memory starts empty. A failed request leaves the remembered keys alone.
      if (seen == memory.seen_changes.end() || seen->second != *keys) {
        memory.seen_changes[repo.repo] = std::move(*keys);
        mark_repo_due(service, repo.repo, "arrival");
      }
    }
    seam::put_why(why);
  }
}

void arrivals_thread_body(ServiceHandle service) {
  TenantService& svc = *service;
  // Lives as long as this body: if a throw makes keep_thread_running start it anew, the repos are
  // looked at and marked afresh.
  ArrivalsMemory memory;
  while (!event_threads_stopping(svc)) {
    detail_due_repos::nap(svc, event_timings(svc).arrivals_every);
    if (event_threads_stopping(svc)) return;
    arrivals_round(svc, memory, std::chrono::steady_clock::now());
  }
}

void start_event_threads(const ServiceHandle& service) {
  // Only the first call goes on; the exchange decides it even when two callers arrive together.
  if (service->event_threads_started.exchange(true)) return;
  const auto hooks = events_hooks(*service);
  if (hooks->fair_register) hooks->fair_register(events_of(*service).fair_key, service);

  struct Side {
    const char* name;
    void (*body)(ServiceHandle);
  };
  std::vector<Side> sides{
      {"events", &events_thread_body}, {"arrivals", &arrivals_thread_body}, {"pushes", &pushes_thread_body}};
  // The issues thread's body belongs to the work-item code; without it the
  // thread is not started.
  if (hooks->issues_thread) sides.push_back({"issues", &issues_thread_body});
  // Each thread holds its own handle to the service and nothing else; one
  // that cannot start is skipped, and the others still start.
  for (const Side& side : sides) {
    // The handle is moved into the thread's function and `side` is copied, since both loop
    // variables are gone before the thread ends.
    ServiceHandle held = service;
    (void)detail_due_repos::start_named_thread(
        *service, side.name, [held = std::move(held), side] { keep_thread_running(held, side.name, side.body); });
  }
}

}  // namespace halvorix::daemon::events
