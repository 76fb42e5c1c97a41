// A task run's life: made and registered, followed by its watcher thread
// through placement, its command on the backend, gave-way and fault retries,
// to its end, which is metered, archived into the store and recorded as a
// fact; and its adoption by a later daemon.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/text_helpers.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "core/redact.hpp"
#include "core/run_usage.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "daemon/tasks/forge_grants.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/tasks/task_source.hpp"
#include "exec/capability_probe.hpp"
#include "exec/chooser.hpp"
#include "exec/closed_paths.hpp"
#include "exec/output_cap.hpp"
#include "exec/phase_marker.hpp"
#include "exec/run_endings.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tenant_rooms.hpp"
#include "exec/waiting_work.hpp"
#include "exec/workspace_prep.hpp"
#include "store/series.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_task_life {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using RunCell = std::shared_ptr<bound::Guarded<Run>>;

// Seconds of the pause after a run's first fault; later pauses grow from it. Atomic because
// watcher threads read it while set_task_fault_pause_base may store a new value.
std::atomic<uint64_t> fault_pause_base{30};

// A run that was already going on a backend when its watcher starts: the watcher follows this
// lease to its end instead of placing the run.
struct Carried {
  std::shared_ptr<exec::ComputeBackend> backend;
  RunLease lease;
};

// How an attempt ended.
struct Ending {
  // `gave_way` and `fault` send the run back to placement; the other four end it. `finished`
  // covers a command stopped at its deadline too, and is the only kind whose output gives an exit
  // code.
  enum Kind { finished, gave_way, fault, cancelled, failed, refused } kind = finished;
  std::string text;
  exec::RunResult output;
  std::string shown;  // a refusal's words for a tenant
};

Ending ending(Ending::Kind kind, std::string text) { return Ending{kind, std::move(text), {}, {}}; }

uint64_t now_secs() { return core::now_unix_secs(); }


// Changes the record under its lock and writes it.
template <class F>
void update(const TaskScope& scope, const RunCell& cell, F&& change) {
  // The lock is held across the write, so records reach the disk in the order of their changes.
  // `change` must not lock the cell again. A failed write is only reported: the record in memory
  // keeps the change.
  auto run = cell->lock();
  change(*run);
  if (auto wrote = write_task_run(scope, *run); !wrote)
    say_task_line(fmt::format("halvorix: task run {} not recorded: {}", run->id, wrote.error().to_string()));
}

// Waits `secs`, looking at the flag every 0.2 s; the reason when it was set.
std::optional<std::string> wait_or_cancel(const seam::Cancel& cancel, double secs) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (Clock::now() < until) {
    if (cancel.is_cancelled()) return cancel.reason().value_or("");
    // The last nap is cut to what is left, so a wait of 0.5 s sleeps about 0.2, 0.2 and 0.1 s
    // rather than overshooting.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), until - Clock::now()));
  }
  // Catches a flag set during the last nap, and one already set when `secs` is zero and the loop
  // never ran.
  if (cancel.is_cancelled()) return cancel.reason().value_or("");
  return std::nullopt;
}

// The task's own word wins. Without one, a tenant's task is "normal", the install's `run` is
// "normal" and its other tasks are "idle". task_priority_word shows the same rule in the task
// list, so the two must change together.
std::string default_priority(const TaskScope& scope, std::string_view name, const config::Task& task) {
  if (task.priority) return std::string(base::to_word(*task.priority));
  if (!scope.is_host || name == "run") return "normal";
  return "idle";
}

std::string new_run_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}{}", secs, nanos, ::getpid());
}

// Classifies the command's end against its cancel flag.
Ending classify_end(const seam::Cancel& cancel, Result<exec::RunResult> result) {
  // The flag is looked at before the result: a cancelled command usually ends in a kill or an
  // error, which the tests below could take for a machine fault. The words "gave way" are the ones
  // GiveWayWatch puts in front of its reason, so both places must keep the same prefix.
  if (auto reason = cancel.reason()) {
    if (reason->starts_with("gave way")) return ending(Ending::gave_way, *reason);
    return ending(Ending::cancelled, *reason);
  }
  // No result at all is never the command's own end. An error that error_as_text can word goes
  // back to placement at once; another is a fault and waits out a pause first.
  if (!result) {
    if (auto text = exec::error_as_text(result.error())) return ending(Ending::gave_way, *text);
    return ending(Ending::fault, result.error().to_string());
  }
  const exec::RunResult& r = *result;
  // The first test that finds a fault supplies the text, and the later ones are skipped. Only when
  // all of them pass is the end the command's own, so a plain exit code 1 with no sign of a
  // machine fault is `finished`, not `fault`.
  std::optional<std::string> fault = exec::infra_failure_reason(r.exited, r.code, r.output);
  if (!fault && r.infra) fault = r.failure_note.value_or("the machine failed the run");
  if (!fault) fault = exec::classify_run_failure(r.exited, r.code, r.output, r.disk_full, r.oom_killed);
  if (!fault) fault = exec::outside_kill_reason(r.exited, r.code, r.output);
  // The backend's own note on how the run ended (its environment failed
  // before the command started, say): never the command's end.
  if (!fault) fault = r.failure_note;
  if (fault) return ending(Ending::fault, *fault);
  Ending e{Ending::finished, {}, std::move(*result), {}};
  return e;
}

// ---- placement ----------------------------------------------------------

struct Placed {
  std::string name;
  config::Backend entry;
  std::shared_ptr<exec::ComputeBackend> backend;
  // Already taken when placement returns: whoever receives a Placed owes its release, which
  // start_task_run does through GiveBack.
  exec::Lease lease;
  std::optional<ForgeGrant> grant;
};
// Placement may succeed later, so the caller asks again. `detailed` is worded with the configured
// backend names and `shown` with the labels a tenant may see; set_run_why gets both.
struct Wait {
  std::string detailed;
  std::string shown;
};
// What no backend can give: the run is refused at once rather than left to
// wait for a backend that never comes.
struct Refused {
  std::string detailed;
  std::string shown;
};
using Placement = std::variant<Placed, Wait, Refused>;

// A backend that answered that it lacks what the run requires: its name, the
// name a tenant sees, and what it was found to have.
struct Lacking {
  std::string name;
  std::string shown;
  // First what the task's own requirements showed, then replaced by the wider answer if the run is
  // refused and that second question succeeds.
  exec::Probed record;
  std::shared_ptr<exec::ComputeBackend> backend;
  // Points into the scope's backend map, so a Lacking must not be kept past the placement that
  // made it.
  const config::Backend* entry = nullptr;
};

// What a refused run's backends are asked for beside its own requirements,
// so that the refusal says what they offer.
constexpr const char* kCommonlyAsked[] = {"docker",     "docker-compose", "docker-buildx", "gpu",
                                          "kvm",        "python3-venv",   "os-linux",      "os-macos",
                                          "os-windows", "arch-x86_64",    "arch-aarch64"};

constexpr uint64_t kProbeSecs = 300;

// Asks the backend for capabilities on a lease of its own.
exec::CapabilityProber backend_prober(std::shared_ptr<exec::ComputeBackend> b, std::string tenant, std::string label) {
  // Captures copies, the shared backend handle among them, so the prober doesn't depend on the
  // locals of the code that made it.
  return [b, tenant, label](const std::vector<std::string>& wanted) -> Result<exec::ProbeAnswers> {
    // When no lease can be had, the error returns here and there is nothing to release.
    HX_ASSIGN(exec::Lease lease, b->acquire_with(tenant, label + "-probe", exec::JobNeed{}));
    exec::RunRequest place;
    place.name = lease.id;
    place.tenant = tenant;
    place.dir = lease.dir;
    auto answers = exec::probe_capabilities(*b, place, wanted, kProbeSecs);
    // Released before the answers are looked at, so a probe that failed gives its lease back as
    // well.
    b->release(lease);
    return answers;
  };
}

// The refusal of a run whose requirements every backend was asked for and
// lacks: what none of them has (or, each had somewhere, that none has them
// together), and what each one was found to offer.
Refused not_offered(const std::vector<std::string>& requires_, const std::vector<Lacking>& seen) {
  // The requirements that not one backend provides. If "docker" is only on A and "gpu" only on B,
  // this stays empty and the text says "docker, gpu on one machine"; if nobody has "gpu", it names
  // "gpu" alone.
  std::vector<std::string> nowhere;
  for (const std::string& r : requires_)
    if (std::none_of(seen.begin(), seen.end(), [&](const Lacking& b) { return exec::provides_all(b.record, {r}); }))
      nowhere.push_back(r);
  const std::string missing =
      nowhere.empty() ? fmt::format("{} on one machine", core::joined(requires_, ", ")) : core::joined(nowhere, ", ");
  // Builds the same sentence twice, the member pointer choosing which name of each backend goes
  // in, so the operator's and the tenant's texts differ in names only.
  auto text = [&](std::string Lacking::*name) {
    std::vector<std::string> offers;
    for (const Lacking& b : seen) {
      std::vector<std::string> has;
      for (const auto& [capability, present] : b.record.has)
        if (present) has.push_back(capability);
      offers.push_back(
          fmt::format("{} offers {}", b.*name, has.empty() ? "nothing it was asked for" : core::joined(has, ", ")));
    }
    return fmt::format("refused: no backend offers {} ({})", missing, core::joined(offers, "; "));
  };
  return Refused{text(&Lacking::name), text(&Lacking::shown)};
}


// What placement learns of the run: the median of its task's recent
// durations (0: none recorded), its recent processor figure, and its
// priority's urgency.
struct Sizing {
  double expected_secs = 0;
  std::optional<double> cpus;
  bool urgent = false;
  bool idle = false;
};

// The key under which task_run_body records durations and processor samples and sizing_of reads
// them back. A change on one side alone would leave placement without history.
std::string series_key_of(std::string_view task) { return fmt::format("task:{}", task); }

Sizing sizing_of(const TaskScope& scope, std::string_view task, std::string_view priority) {
  const seam::TenantStore ts = scope.tenant_store();
  const std::string key = series_key_of(task);
  Sizing s;
  // A task with no recorded duration yields 0, which stands for unknown and not for a run that
  // takes no time.
  s.expected_secs = store::median_recent_duration(ts, key).value_or(0);
  s.cpus = store::read_cpu_samples(ts, key);
  s.urgent = priority == "high";
  s.idle = priority == "idle";
  return s;
}

// The run's share of the forge budget its task asks for: the pool's state
// for the task's token, the live work's peak, and the calls other runs hold.
Result<ForgeGrant> forge_share(const TaskScope& scope, const config::ForgeBudget& budget, std::string_view name,
                               uint64_t now) {
  // The secret is resolved first because the account key is made from the API root and the token:
  // tasks that use the same pair draw on the same account.
  HX_ASSIGN(std::string token, task_secret_value(scope, budget.secret, name));
  ForgeGrant grant;
  grant.account = forge::shared_pools_key(budget.api, token);
  const forge::SharedPoolShare pool =
      forge::shared_pool_share_at(grant.account, budget.pool.value_or("core"), now);
  // Looking up the peak also updates it in the file, so each placement try of a budgeted task
  // feeds the live work's rate of the pool's window into the decayed peak.
  const double peak = note_forge_live_peak(scope.home, grant.account, pool.last_10m, pool.window, now);
  // Calls already held by other runs go into the sum, which keeps several live runs from each
  // being handed the whole remainder. The hold for this run is entered later, in start_task_run,
  // once it has a backend.
  grant.share = forge::task_budget_share(pool, forge_calls_held(grant.account), now, peak);
  grant.calls = grant.share.left_for_task;
  grant.until = grant.share.until;
  return grant;
}

Result<Placement> place_task_run(const TaskScope& scope, const config::Task& task, std::string_view name,
                                 const Sizing& sizing) {
  // Looked at before any backend is opened or probed, so no new lease is taken while the daemon is
  // being swapped.
  if (pause_marker_fresh(scope.home)) {
    const std::string t = "an update is swapping the daemon in: it starts after, in seconds";
    return Placement(Wait{t, t});
  }
  if (scope.backends.empty()) {
    const std::string t = scope.is_host ? "waiting for a backend: the install has none enabled (set_host_backends)"
                                        : fmt::format("waiting for a backend: {}", exec::kNoMachineText);
    return Placement(Wait{t, t});
  }
  std::optional<ForgeGrant> grant;
  if (task.forge_budget) {
    HX_ASSIGN(ForgeGrant share, forge_share(scope, *task.forge_budget, name, now_secs()));
    // With no minimum given, one call is enough. A minimum of 50 and a share of 30 makes the run
    // wait; a minimum of 0 lets it start with no calls at all, a case start_task_run words
    // separately.
    const uint64_t least = task.forge_budget->min.value_or(1);
    if (share.calls < least) {
      const std::string t =
          fmt::format("waiting on the forge budget: {}{}", forge::forge_budget_note(share.share),
                      least >= 2 ? fmt::format(" (it starts with at least {})", least) : std::string());
      return Placement(Wait{t, t});
    }
    grant = std::move(share);
  }
  const std::string tenant = scope.tenant.str();
  const std::string label = fmt::format("task-{}", name);
  std::vector<std::string> detailed, shown;
  // Runs parallel to `opened`: entry i of both is the same backend, which the search at the end
  // relies on. Push to both or to neither.
  std::vector<std::pair<std::string, const config::Backend*>> names;
  std::vector<std::shared_ptr<exec::ComputeBackend>> opened;
  // The backends that answered that they lack what it requires, with what
  // they were found to have; any other refusal may pass, and the run waits.
  std::vector<Lacking> lacking;
  // Cleared when a backend is ruled out for its ephemeral storage or for a failed probe. Such a
  // backend has not answered that it lacks a requirement, so the run waits instead of being
  // refused.
  bool only_lacks = true;
  for (const auto& [backend_name, in_force] : scope.backends) {
    std::shared_ptr<exec::ComputeBackend> b = exec::open_backend(backend_name, in_force.backend);
    if (!b) continue;
    const std::string seen = task_backend_label(scope, backend_name);
    // A volume must still be there at the next run, so a backend that starts empty each time is
    // passed over before any probe is spent on it.
    if (task.volume && b->profile().ephemeral) {
      only_lacks = false;
      detailed.push_back(fmt::format("{} keeps nothing between runs, and the task has a volume", backend_name));
      shown.push_back(fmt::format("{} keeps nothing between runs, and the task has a volume", seen));
      continue;
    }
    if (!task.requires_.empty()) {
      const exec::CapabilityProber prober = backend_prober(b, tenant, label);
      const exec::BackendCapabilities caps =
          exec::capabilities_for_placement(scope.tenant_store(), backend_name, in_force.backend,
                                           b->profile().ephemeral, task.requires_, prober, now_secs());
      if (caps.probe_error) {
        only_lacks = false;
        detailed.push_back(caps.probe_error->to_string());
        shown.push_back(fmt::format("{} could not be probed for {}", seen, core::joined(task.requires_, ", ")));
        continue;
      }
      std::vector<std::string> missing;
      // Tested one by one rather than as a set, so that the text can name exactly which
      // requirements are missing.
      for (const std::string& r : task.requires_)
        if (!exec::provides_all(caps.view, {r})) missing.push_back(r);
      if (!missing.empty()) {
        detailed.push_back(fmt::format("{} lacks {}", backend_name, core::joined(missing, ", ")));
        shown.push_back(fmt::format("{} lacks {}", seen, core::joined(missing, ", ")));
        lacking.push_back(Lacking{backend_name, seen, caps.view, b, &in_force.backend});
        continue;
      }
    }
    names.emplace_back(backend_name, &in_force.backend);
    opened.push_back(std::move(b));
  }
  // Refusal is final, so it needs three things at once: no candidate left, no backend ruled out
  // for a reason that clears `only_lacks`, and at least one that answered and lacks something.
  if (opened.empty() && only_lacks && !lacking.empty()) {
    // What they do offer, of what checks commonly ask for: asked once, as
    // the run is refused.
    for (Lacking& l : lacking) {
      const exec::BackendCapabilities known = exec::capabilities_for_placement(
          scope.tenant_store(), l.name, *l.entry, l.backend->profile().ephemeral,
          std::vector<std::string>(std::begin(kCommonlyAsked), std::end(kCommonlyAsked)),
          backend_prober(l.backend, tenant, label), now_secs());
      // If the wider question fails, the first record stays and the refusal still lists what that
      // one found.
      if (!known.probe_error) l.record = known.view;
    }
    return Placement(not_offered(task.requires_, lacking));
  }
  if (opened.empty())
    return Placement(Wait{fmt::format("waiting for a backend: none can run it: {}", core::joined(detailed, "; ")),
                          fmt::format("waiting for a backend: none can run it: {}", core::joined(shown, "; "))});
  // Bare pointers borrowed from `opened`, which keeps the backends alive through the choice and
  // must not be changed while they are in use.
  std::vector<exec::ComputeBackend*> handles;
  for (auto& b : opened) handles.push_back(b.get());
  exec::ChoiceRequest request;
  request.tenant = tenant;
  request.check = label;
  request.demand.urgent = sizing.urgent;
  request.demand.background = sizing.idle;
  request.demand.secs = sizing.expected_secs;
  request.demand.cpus = sizing.cpus;
  request.script = core::joined(task.requires_, " ");
  exec::PlacementPolicy policy;
  exec::ChoiceOutcome chosen = exec::choose_backend(handles, request, policy, exec::ChoiceContext{tenant, label});
  if (auto* failed = std::get_if<exec::ChoiceFailed>(&chosen)) return fail(std::move(failed->error));
  if (auto* wait = std::get_if<exec::ChoiceWait>(&chosen)) {
    // Both texts also carry the backends ruled out above, so a reader sees why those were not even
    // in the queue.
    std::vector<std::string> d{wait->text};
    d.insert(d.end(), detailed.begin(), detailed.end());
    // The chooser's reasons, one a backend, sorted and each once; a wait
    // that is not the backends' (a better slot soon) says its own text.
    std::vector<std::string> reasons = wait->reasons;
    std::sort(reasons.begin(), reasons.end());
    reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
    std::vector<std::string> s{fmt::format("every backend it can run on is busy now ({}); it starts as room frees",
                                           reasons.empty() ? wait->text : core::joined(reasons, ", "))};
    s.insert(s.end(), shown.begin(), shown.end());
    return Placement(Wait{fmt::format("waiting for a backend: {}", core::joined(d, "; ")),
                          fmt::format("waiting for a backend: {}", core::joined(s, "; "))});
  }
  auto& choice = std::get<exec::BackendChoice>(chosen);
  // The chooser names its pick by text, so the index is found again by the profile's name or the
  // configured one. The same index then gives the config entry and the handle, and the lease and
  // grant go along with them.
  for (size_t i = 0; i < opened.size(); ++i)
    if (opened[i]->profile().name == choice.backend || names[i].first == choice.backend)
      return Placement(Placed{names[i].first, *names[i].second, opened[i], choice.lease, std::move(grant)});
  return fail("placed on a backend it was not offered");
}

// ---- one attempt ----------------------------------------------------------

uint64_t attempt_deadline(const config::Task& task, const exec::BackendProfile& profile, const config::Backend& entry) {
  // The backend's limit and the task's deadline, whichever is shorter. A limit of 7200 with a task
  // deadline of 10000 gives 7200, and with 600 gives 600. A limit of 0 means none: then the task's
  // deadline holds alone, or 86400 seconds (a day) without one.
  uint64_t limit = profile.max_job_secs;
  if (limit == 0 && entry.kind == config::Kind::brindlow) limit = 7200;
  if (limit == 0) return task.deadline_secs.value_or(86400);
  return task.deadline_secs ? std::min(limit, *task.deadline_secs) : limit;
}

std::string fill_holes(std::string arg, const std::map<std::string, std::string>& holes) {
  for (const auto& [hole, value] : holes) {
    // The search goes on after the value just put in, so a value that contains its own hole's text
    // is not filled again and the loop ends.
    for (size_t at = 0; (at = arg.find(hole, at)) != std::string::npos; at += value.size()) arg.replace(at, hole.size(), value);
  }
  return arg;
}

// Builds the usage record of one attempt, not of the whole run: a run that gave way once and then
// finished is metered twice, under the same run id.
core::Record usage_of(const TaskScope& scope, const Run& run, const Placed& placed, const exec::RunResult& result,
                      uint64_t started, double elapsed, const Ending& how) {
  const exec::BackendProfile profile = placed.backend->profile();
  core::JobMeterContext m;
  m.tenant = scope.tenant;
  m.repo = fmt::format("task-{}", run.task);
  m.move = run.id;
  m.check = fmt::format("task:{}", run.task);
  meter_backend(m, placed.name, profile);
  m.started = started;
  const RunSpent spent = run_spent_of(result);
  core::RunFacts facts;
  facts.seconds = elapsed;
  facts.cpu = spent.cpu;
  facts.used = spent.used;
  facts.job = spent.job;
  core::RunOutcome outcome = core::RunOutcome::green;
  std::optional<core::Waste> waste;
  core::Life life = core::new_life(core::Stop::completed, "");
  switch (how.kind) {
    case Ending::finished:
      // A finished run that did not exit was stopped at its deadline: it counts as red, with the
      // limit as the cause. An exit with a non-zero code is red too, but its life stays completed.
      if (!result.exited) {
        outcome = core::RunOutcome::red;
        life = core::new_life(core::Stop::killed_limit, "deadline");
      } else if (result.code != 0) {
        outcome = core::RunOutcome::red;
      }
      break;
    // The time was spent without a result, so the three kinds from here on are booked with a
    // waste: cancelled work for this one and `cancelled`, the infrastructure for a fault.
    case Ending::gave_way:
      outcome = core::RunOutcome::cancelled;
      waste = core::Waste::cancelled;
      life = core::new_life(core::Stop::superseded, "preempted");
      break;
    case Ending::fault:
      outcome = core::RunOutcome::error;
      waste = core::Waste::infra;
      life = core::new_life(core::Stop::infra, "");
      break;
    case Ending::cancelled:
      outcome = core::RunOutcome::cancelled;
      waste = core::Waste::cancelled;
      life = core::new_life(core::Stop::superseded, "cancelled");
      break;
    // classify_end yields neither of these: start_task_run returns them before a command runs.
    // They are here to keep the switch complete.
    case Ending::failed:
    case Ending::refused:
      outcome = core::RunOutcome::red;
      break;
  }
  return core::usage_record_of_run(m, facts, outcome, waste, false, life);
}

// The give-way watch beside a command: the run's cancel copied into the
// command's flag, and an idle run's backend given up to waiting work: looked
// at once when the command starts, then every 2 s.
class GiveWayWatch {
 public:
  GiveWayWatch(seam::Cancel run, seam::Cancel command, bool idle, std::string backend, std::string wait_key)
      : thread_([this, run, command, idle, name = std::move(backend), key = std::move(wait_key)] {
          // Set to now, so an idle run asks about waiting work in its first round; after that the
          // time moves on by two seconds at each look.
          auto next_look = Clock::now();
          while (!done_.load()) {
            // The run's own cancel is looked at first in each round, so its reason reaches the
            // command unchanged and a cancel is not mistaken for giving way.
            if (auto reason = run.reason()) {
              command.cancel(*reason);
              return;
            }
            if (idle && Clock::now() >= next_look) {
              next_look = Clock::now() + std::chrono::seconds(2);
              if (auto why = exec::background_wait_note(name, key)) {
                // classify_end recognises this prefix and turns the stopped command into a new
                // placement instead of a cancelled run.
                command.cancel(fmt::format("gave way: {}", *why));
                return;
              }
            }
            // Woken at once when the command returns, so its end is never
            // held back by this look.
            std::unique_lock lock(mutex_);
            // Tests `done_` under the mutex before it sleeps, so a finish signalled just ahead of
            // the wait is not missed. Otherwise each round lasts about 0.1 s, which bounds how
            // late a cancel is passed on.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_.load(); });
          }
        }) {}
  ~GiveWayWatch() {
    {
      // The flag changes under the mutex, so the change can't fall between the thread's test and
      // its sleep.
      std::lock_guard lock(mutex_);
      done_.store(true);
    }
    wake_.notify_all();
    // Once joined, the thread can no longer cancel the command, so the flag read afterwards is
    // final.
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Declared last on purpose: members are built in order, and the thread uses the flag, mutex and
  // condition from its first moment.
  std::thread thread_;
};

// A run's log as the command writes it, without the job wrapper's own
// marker lines, under the output cap that every run's output keeps: while
// the output is within the cap (the first 1 MiB and the last 7 MiB together)
// the file grows as it comes, for those who follow it; past that it holds
// still, and at the end the capped text (the head, the cut line with what was
// kept from the cut, the tail) takes its place.
class RunLog {
 public:
  // Opened for appending, so a run placed again writes after what its earlier attempts left in the
  // file.
  explicit RunLog(const fs::path& path) : path_(path), out_(path, std::ios::binary | std::ios::app) {}
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      // One line with its newline, or what is left of the chunk when no newline follows. Backends
      // may cut the output anywhere, so a line can arrive over several calls.
      const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
      bytes.remove_prefix(piece.size());
      const bool ends = piece.back() == '\n';
      if (!decided_) {
        // A line's start is held until it shows whether it is a marker line.
        held_.append(piece);
        // Too short to tell yet. If "halvorix-" comes first and "res: 5" with a newline next, the
        // first piece is held, the two are joined and the whole line is dropped as a marker.
        // Testing the pieces apart would let it through.
        if (!ends && held_.size() < kMarkerBytes) continue;
        decided_ = true;
        keep_ = !marker_line(held_);
        if (keep_) write(held_);
        held_.clear();
      } else if (keep_) {
        // The rest of a line that was already judged ordinary passes straight on; the rest of a
        // marker line falls through and is dropped.
        write(piece);
      }
      // The next byte starts a new line, which must be judged afresh.
      if (ends) decided_ = false;
    }
    // Flushed at each chunk so that someone following the file sees the output as it comes.
    out_.flush();
  }
  // `capped`: the run's own output under the cap, when the backend gave one
  // (a joined host's comes capped already, and is not cut twice).
  void finish(const std::optional<std::string>& capped) {
    // Output may end without a newline while its last short piece is still held: it is written now
    // unless it is a marker line.
    if (!decided_ && !held_.empty() && !marker_line(held_)) write(held_);
    held_.clear();
    out_.close();
    // Everything seen fitted, so the file already holds all that was kept and stays as it is.
    if (cap_.seen() <= kCapBytes) return;
    std::string text = capped ? without_marker_lines(*capped) : cap_.finish();
    // Written beside the log and then renamed over it, so a reader finds either the old text or
    // the whole new one. If the write fails, the log keeps the part that was written as it came.
    const fs::path fresh = path_.string() + ".capped";
    {
      std::ofstream f(fresh, std::ios::binary | std::ios::trunc);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!f) return;
    }
    std::error_code ec;
    fs::rename(fresh, path_, ec);
  }

 private:
  static constexpr size_t kCapBytes = exec::kOutputHeadBytes + exec::kOutputTailBytes;
  static constexpr std::string_view kResMarker = "halvorix-res: ";
  // The length of the longest marker: once this many bytes are held, a prefix test against either
  // marker is conclusive, and longer lines need not be kept in memory.
  static constexpr size_t kMarkerBytes = std::max(exec::kPhaseMarker.size(), kResMarker.size());
  static bool marker_line(std::string_view line) {
    return line.starts_with(exec::kPhaseMarker) || line.starts_with(kResMarker);
  }
  static std::string without_marker_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
      if (!marker_line(line)) out.append(line);
      text.remove_prefix(line.size());
    }
    return out;
  }
  void write(std::string_view bytes) {
    // The cap is given every byte, also after the file has stopped growing; it could not supply
    // the tail at the end otherwise.
    cap_.push(bytes);
    if (written_ >= kCapBytes) return;
    // Cuts the piece that crosses the limit: with 10 bytes of room and a piece of 25, the first 10
    // are written and the file then holds still.
    const size_t n = std::min<size_t>(bytes.size(), kCapBytes - written_);
    out_.write(bytes.data(), static_cast<std::streamsize>(n));
    written_ += n;
  }

  fs::path path_;
  std::ofstream out_;
  exec::CappedOutput cap_;
  size_t written_ = 0;
  std::string held_;
  bool decided_ = false;
  bool keep_ = true;
};

Result<Ending> start_task_run(const TaskScope& scope, const RunCell& cell, const seam::Cancel& cancel) {
  std::string name, priority, id;
  config::Task spec;
  {
    // Copied out under the lock, then the lock is dropped: placement and the command can take
    // hours, and others read and change the record meanwhile.
    auto run = cell->lock();
    name = run->task;
    priority = run->priority;
    id = run->id;
    spec = run->spec;
  }
  std::map<std::string, std::string> env;
  std::vector<std::string> secret_values;
  for (const auto& [var, value] : spec.env) {
    if (const auto* text = std::get_if<std::string>(&value.value)) {
      env[var] = *text;
      continue;
    }
    auto secret = task_secret_value(scope, std::get<config::EnvSecret>(value.value).secret, name);
    // Secrets are resolved before placement, so one that can't be read takes no backend. It ends
    // the run as `failed`, since a new placement would not cure it, whereas an error passed up by
    // HX_ASSIGN becomes a fault and is retried.
    if (!secret) return ending(Ending::failed, fmt::format("`{}`: {}", var, secret.error().to_string()));
    secret_values.push_back(*secret);
    env[var] = std::move(*secret);
  }

  // Placed, or waiting two seconds at a time.
  const Sizing sizing = sizing_of(scope, name, priority);
  Placed placed;
  for (;;) {
    // Looked at before each try, so a run cancelled while it waits takes no lease.
    if (auto reason = cancel.reason()) return ending(Ending::cancelled, *reason);
    HX_ASSIGN(Placement placement, place_task_run(scope, spec, name, sizing));
    if (auto* p = std::get_if<Placed>(&placement)) {
      placed = std::move(*p);
      break;
    }
    if (auto* refused = std::get_if<Refused>(&placement)) return Ending{Ending::refused, std::move(refused->detailed), {}, std::move(refused->shown)};
    const Wait& wait = std::get<Wait>(placement);
    // Each round writes the current reason, so whoever looks at a waiting run reads what the last
    // try found.
    update(scope, cell, [&](Run& run) {
      run.state = "waiting";
      set_run_why(scope.is_host, run, wait.detailed, wait.shown);
    });
    if (auto reason = wait_or_cancel(cancel, 2.0)) return ending(Ending::cancelled, *reason);
  }
  // Gives the lease back on every way out from here on, the early returns for a room, a source or
  // a checkout that fails among them. Built before the two holds below, it is destroyed after
  // them.
  struct GiveBack {
    std::shared_ptr<exec::ComputeBackend> backend;
    exec::Lease lease;
    ~GiveBack() { backend->release(lease); }
  } give_back{placed.backend, placed.lease};
  LeaseHold held(placed.lease.id);
  std::optional<ForgeGrantHold> grant_held;
  // From here other runs' shares are reckoned without these calls. The hold lives to the end of
  // this attempt, so a run that gives way frees its calls and is granted anew.
  if (placed.grant) grant_held.emplace(placed.grant->account, id, placed.grant->calls);
  const std::string shown = task_backend_label(scope, placed.name);

  // The tenant's room on the machine.
  using config::Kind;
  // Only a tenant's run on a local or ssh machine needs a room made; the install's own runs skip
  // this. The daemon's user id is passed only for the local kind, as it says nothing about another
  // machine.
  if (!scope.is_host && (placed.entry.kind == Kind::local || placed.entry.kind == Kind::ssh)) {
    const std::optional<uint32_t> own_uid =
        placed.entry.kind == Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    auto room = exec::rooms_with_closed_paths(scope.tenant.str(), placed.entry, scope.roster,
                                              [&](std::vector<std::string> list) {
                                                return exec::make_tenant_rooms(
                                                    placed.name, placed.entry, list, std::nullopt,
                                                    exec::lease_room_runner(*placed.backend, placed.lease,
                                                                            scope.tenant.str()),
                                                    own_uid);
                                              });
    if (!room) return ending(Ending::fault, room.error().to_string());
  }

  const exec::BackendProfile profile = placed.backend->profile();
  const uint64_t deadline = attempt_deadline(spec, profile, placed.entry);
  const uint64_t start = now_secs();
  // The time the command is told to be done by, a minute ahead of the hard limit: a deadline of
  // 3600 gives start + 3540, and one of 60 or less gives the start itself.
  uint64_t until = start + (deadline > 60 ? deadline - 60 : 0);
  // With a grant the time is also held to the grant's end, after which its calls no longer count:
  // 3600 seconds and a grant that ends at start + 900 give start + 900. The `max` leaves at least
  // one second before that comparison.
  if (placed.grant) until = std::min(start + std::max<uint64_t>(deadline > 60 ? deadline - 60 : 0, 1), placed.grant->until);

  exec::RunRequest place;
  place.name = placed.lease.id;
  place.tenant = scope.tenant.str();
  place.dir = placed.lease.dir;
  place.cleanup_label = fmt::format("task-{}", name);
  if (spec.source) {
    auto mirror = fetch_task_source(scope.home, *spec.source);
    // A source that can't be fetched is laid to the task and ends the run, while a failed checkout
    // on the backend below is a machine fault and is tried again.
    if (!mirror) return ending(Ending::failed, fmt::format("its source: {}", mirror.error().to_string()));
    const exec::WorkspaceSpec at{spec.source->rev, spec.source->rev, spec.source->rev, {}, "", {}, false};
    if (auto prepared = exec::prepare_workspace(*placed.backend, place, at, mirror->string(), deadline); !prepared)
      return ending(Ending::fault,
                    fmt::format("checking its source out on {}: {}", placed.name, prepared.error().to_string()));
  }

  std::map<std::string, std::string> holes{{std::string(config::kWorkdirHole), placed.lease.dir},
                                           {std::string(config::kUntilHole), std::to_string(until)}};
  if (spec.volume) holes[std::string(config::kVolumeHole)] = *spec.volume;
  if (placed.grant) holes[std::string(config::kBudgetHole)] = std::to_string(placed.grant->calls);
  uint32_t attempt = 0;
  {
    auto run = cell->lock();
    // The number this attempt will have; the record itself is raised only when the command is
    // about to start. Attempts that end earlier, at the room or the checkout, therefore don't
    // count.
    attempt = run->attempts + 1;
  }
  env["HALVORIX_TASK"] = name;
  env["HALVORIX_RUN"] = id;
  env["HALVORIX_ATTEMPT"] = std::to_string(attempt);
  env["HALVORIX_WORKDIR"] = placed.lease.dir;
  env["HALVORIX_UNTIL"] = std::to_string(until);
  if (spec.volume) env["HALVORIX_VOLUME"] = *spec.volume;
  if (placed.grant) env["HALVORIX_FORGE_BUDGET"] = std::to_string(placed.grant->calls);
  std::string script;
  if (spec.volume) {
    const std::string q = exec::shell_quote(*spec.volume);
    // The group runs when either the directory can't be made or it can't be entered, so the
    // command is not started in the wrong place.
    script += fmt::format("mkdir -p {} && cd {} || {{ echo 'halvorix: infra: the volume {} cannot be reached'; exit 97; }}\n",
                          q, q, *spec.volume);
  }
  // The shell replaces itself with the command, so the exit code and signals are the command's
  // own.
  script += "exec";
  // Holes are filled before quoting, so a value with spaces stays inside its one argument.
  for (const std::string& arg : spec.run) script += " " + exec::shell_quote(fill_holes(arg, holes));
  script += "\n";
  place.script = script;
  place.env.assign(env.begin(), env.end());
  place.limit_secs = deadline;

  // Counted in flight while the command runs; an update swaps the daemon in
  // only when none is.
  enter_work_after_pause(scope.home);
  WorkGuard work = WorkGuard::entered();
  update(scope, cell, [&](Run& run) {
    run.state = "running";
    if (placed.grant && placed.grant->calls == 0) {
      const std::string note = forge::forge_budget_note(placed.grant->share);
      const std::string t = fmt::format(
          "running on {} with no forge calls, doing what needs none (handed calls again at its next start): {}",
          placed.name, note);
      set_run_why(scope.is_host, run, t, t);
    } else {
      set_run_why(scope.is_host, run, fmt::format("running on {}", placed.name),
                  fmt::format("running on {}", shown));
    }
    run.budget = placed.grant ? std::optional<uint64_t>(placed.grant->calls) : std::nullopt;
    run.backend = placed.name;
    // Written before the command starts: with the backend's name and this lease, a later daemon
    // can find the run again and follow it.
    run.lease = RunLease{placed.lease.id, placed.lease.dir};
    run.started = start;
    run.until = until;
    run.deadline = deadline;
    run.attempts += 1;
  });

  // The command, its output appended to the run's log as it comes.
  const fs::path log_path = run_directory(scope, id) / "log";
  // Shared because the sink, which the backend may copy, writes to it while this function still
  // needs it for the final cut.
  auto log = std::make_shared<RunLog>(log_path);
  exec::OutputSink sink = [log](std::string_view bytes) { log->add(bytes); };
  seam::Cancel command;
  const auto began = Clock::now();
  // The inner scope ends the watch before anything below reads the `command` flag. Without it a
  // late cancel could arrive while the end is being classified.
  Result<exec::RunResult> ran = [&] {
    GiveWayWatch watch(cancel, command, priority == "idle", placed.name,
                       exec::backend_wait_key(profile, scope.tenant.str()));
    return placed.backend->run_check(place, command, sink, exec::CheckContext{});
  }();
  work.release();
  log->finish(ran ? std::optional<std::string>(ran->output) : std::nullopt);
  // When the backend returns no result, the time is taken from the steady clock here, so a lost
  // attempt is still metered.
  const double elapsed = ran ? ran->elapsed_secs : std::chrono::duration<double>(Clock::now() - began).count();
  // Kept before classify_end takes the result over: metering needs the figures for each kind of
  // end, not only for a finished one.
  exec::RunResult output = ran ? *ran : exec::RunResult{};
  Ending how = classify_end(command, std::move(ran));

  // The record is locked for this one statement only; the update below locks it again.
  core::Record usage = usage_of(scope, *cell->lock(), placed, output, start, elapsed, how);
  if (auto booked = core::append_usage_record(scope.tenant_store(), usage); !booked)
    say_task_line(fmt::format("halvorix: task run {} not metered: {}", id, booked.error().to_string()));
  update(scope, cell, [&](Run& run) {
    // Added rather than set, so the record sums all attempts of the run.
    run.minutes += usage.minutes;
    run.cost += usage.cost_actual;
  });
  if (how.kind == Ending::finished) how.output = std::move(output);
  return how;
}

// ---- the end --------------------------------------------------------------

// The log as the run left it. Its writer keeps it within the cap (its capped
// text runs over the cap only by the cut line and what was kept from the
// cut); a larger file, which no run of this daemon leaves, is read through
// the cap.
std::string read_run_log(const fs::path& path) {
  // Room above the cap for the cut line and what was kept from the cut. With the cap at 8 MiB, as
  // RunLog describes it, files up to 12 MiB are read whole.
  constexpr uint64_t kLeftByRunLog = exec::kOutputHeadBytes + exec::kOutputTailBytes + (4u << 20);
  std::error_code ec;
  // If the size can't be read, as for a run that never wrote a log, the code goes on below and a
  // file that won't open gives an empty text.
  if (const uint64_t size = fs::file_size(path, ec); !ec && size > kLeftByRunLog) return exec::read_log_capped(path);
  std::string log;
  std::ifstream in(path, std::ios::binary);
  if (in) log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return log;
}

// Closes a run for good, in an order that matters: log into the store, final record to disk, then
// the stored record and its per-task copy, then the fact, and the run's directory last. Each path
// of the watcher that ends a run comes through here once.
void finish_task_run(const TaskScope& scope, const RunCell& cell, std::string_view outcome,
                     std::optional<int32_t> code, std::string_view detailed, std::string_view shown,
                     std::optional<core::Cpu> cpu) {
  const uint64_t now = now_secs();
  const std::string id = cell->lock()->id;
  const fs::path dir = run_directory(scope, id);
  const std::vector<std::string> secrets = task_run_secret_texts(id);
  std::string log = read_run_log(dir / "log");
  if (!secrets.empty()) log = core::redact_text(core::redactor_for_secrets(secrets), log);
  const seam::TenantStore ts = scope.tenant_store();
  // This status is carried through the store writes below: after one fails the later ones are
  // skipped, and the run's directory is kept.
  Status wrote = seam::store_write(ts, fmt::format("tasks/logs/{}.log", id), log);
  Run final_run;
  {
    auto run = cell->lock();
    run->state = "done";
    run->outcome = std::string(outcome);
    run->code = code;
    set_run_why(scope.is_host, *run, detailed, shown);
    run->ended = now;
    run->cpu = std::move(cpu);
    if (auto w = write_task_run(scope, *run); !w)
      say_task_line(fmt::format("halvorix: task run {} not recorded: {}", id, w.error().to_string()));
    // A copy for the work below, so that the store writes and the fact don't hold the record's
    // lock.
    final_run = *run;
  }
  const std::string text = write_run_text(final_run);
  if (wrote) wrote = seam::store_write(ts, fmt::format("tasks/runs/{}.json", id), text);
  if (wrote) wrote = seam::store_write(ts, fmt::format("tasks/by/{}/{}.json", final_run.task, id), text);

  core::Fact fact = core::new_fact("task_run", now);
  fact.id = fmt::format("task:{}", id);
  fact.source = "engine";
  fact.confidence = "exact";
  fact.actor = final_run.by;
  nlohmann::json data = nlohmann::json::object();
  data["attempts"] = final_run.attempts;
  data["backend"] = final_run.backend ? nlohmann::json(*final_run.backend) : nlohmann::json(nullptr);
  data["budget"] = final_run.budget ? nlohmann::json(*final_run.budget) : nlohmann::json(nullptr);
  data["code"] = final_run.code ? nlohmann::json(*final_run.code) : nlohmann::json(nullptr);
  data["operator"] = scope.is_host;
  data["outcome"] = final_run.outcome ? nlohmann::json(*final_run.outcome) : nlohmann::json(nullptr);
  data["priority"] = final_run.priority;
  data["run"] = id;
  // A run that never started, or whose start lies after now because the clock was set back, counts
  // as 0 seconds; the plain difference of unsigned numbers would wrap to a huge one.
  data["secs"] = final_run.started && now > *final_run.started ? now - *final_run.started : 0;
  data["task"] = final_run.task;
  data["why"] = final_run.why;
  fact.data = std::move(data);
  (void)core::append_fact(ts, fact);

  // The directory holds the other copy of the log and record, so it goes only once all three store
  // writes have succeeded.
  if (wrote) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    say_task_line(fmt::format("halvorix: task run {} kept in {} ({})", id, dir.string(), wrote.error().to_string()));
  }
}

// ---- the watcher ----------------------------------------------------------

void task_run_body(const TaskScope& scope, const RunCell& cell, const seam::Cancel& cancel,
                    std::optional<Carried> carried) {
  uint32_t faults = 0;
  for (;;) {
    Ending how;
    if (carried) {
      Carried c = std::move(*carried);
      // Only the first round follows the old command. If that ends in a fault or gives way, the
      // next round places the run afresh.
      carried.reset();
      LeaseHold held(c.lease.id);
      uint64_t deadline = 0, started = 0;
      std::string id;
      {
        auto run = cell->lock();
        id = run->id;
        deadline = run->deadline;
        started = run->started.value_or(now_secs());
      }
      const uint64_t now = now_secs();
      const uint64_t elapsed = now > started ? now - started : 0;
      // What is left of the deadline set when the command started, with at least one second: 3600
      // with 600 elapsed leaves 3000, and a run already past its deadline gets 1, enough to
      // collect an end that is already there.
      const uint64_t remaining = std::max<uint64_t>(deadline > elapsed ? deadline - elapsed : 0, 1);
      const exec::Lease lease{c.lease.id, c.lease.dir};
      // Looks for the end of a command that is already under way, instead of starting one. The
      // lease is given back after it, whatever the answer was.
      auto followed = c.backend->probe(exec::RunSlot{c.lease.dir, lease}, run_directory(scope, id).string(),
                                       remaining, std::nullopt, cancel);
      c.backend->release(lease);
      if (followed) {
        how = classify_end(cancel, std::move(followed));
      } else if (exec::left_nothing(followed.error())) {
        how = ending(Ending::fault, "it was lost while the daemon was replaced (no exit code was left)");
      } else if (auto reason = cancel.reason()) {
        // Here the probe failed because the run was cancelled. The empty result only fills the
        // argument: classify_end returns on the flag before it looks at it.
        how = classify_end(cancel, exec::RunResult{});
      } else {
        // Stopped with a text: the runner's own stop, never the command's end.
        const auto* stopped = followed.error().payload_as<exec::RunStopped>();
        how = ending(Ending::fault, fmt::format("stopped while the daemon was replaced: {}",
                                                stopped ? stopped->text : followed.error().to_string()));
      }
    } else {
      auto started = start_task_run(scope, cell, cancel);
      // An error passed up from start_task_run, such as one from the chooser, counts as a machine
      // fault: the run pauses and is placed again.
      how = started ? std::move(*started) : ending(Ending::fault, started.error().to_string());
    }
    switch (how.kind) {
      case Ending::finished: {
        const exec::RunResult& out = how.output;
        std::optional<core::Cpu> cpu = run_spent_of(out).cpu;
        // The task's series, which size its next run.
        const seam::TenantStore ts = scope.tenant_store();
        const std::string key = series_key_of(cell->lock()->task);
        // Average processors used: 120 processor seconds over 60 elapsed gives 2. A zero duration
        // is left out since it can't be divided by. Failed runs count here too.
        if (cpu && cpu->used_secs && out.elapsed_secs > 0)
          (void)store::record_cpu_sample(ts, key, *cpu->used_secs / out.elapsed_secs);
        // Only successes feed the median, so a command that breaks after two seconds doesn't make
        // the task look short to placement.
        if (out.exited && out.code == 0) (void)store::record_duration(ts, key, out.elapsed_secs);
        std::optional<int32_t> code;
        // These defaults stand for a command that did not exit by itself: it has no code, and its
        // text says it was stopped at the deadline.
        std::string outcome = "failed", text(kRunStoppedAtDeadline);
        if (out.exited) {
          code = out.code;
          outcome = out.code == 0 ? "ok" : "failed";
          text = fmt::format("exited {}", out.code);
        }
        finish_task_run(scope, cell, outcome, code, text, text, std::move(cpu));
        return;
      }
      case Ending::gave_way:
        update(scope, cell, [&](Run& run) {
          run.state = "waiting";
          set_run_why_for_backend(scope.is_host, run, fmt::format("{}; it is placed again", how.text),
                                  "its backend is wanted for other work now; it is placed again");
        });
        // Placed again at once, without a pause: the wait inside start_task_run already holds the
        // run until a backend has room.
        continue;
      case Ending::fault: {
        faults += 1;
        // Doubles with each fault up to 120 times the base. With a base of 30 the pauses are 30,
        // 60, 120, 240, 480, 960 and 1920 s, and from the eighth on 3600 s, as 3840 is cut. The
        // shift stops at 20 so that a long series can't push the bits out.
        const uint64_t pause = std::min<uint64_t>(fault_pause_base.load() << std::min<uint32_t>(faults - 1, 20),
                                                  fault_pause_base.load() * 120);
        update(scope, cell, [&](Run& run) {
          run.state = "waiting";
          set_run_why_for_backend(
              scope.is_host, run,
              fmt::format("Halvorix could not run it ({}): a machine fault, never the command's; placed again in {} s "
                          "({} in a row)",
                          how.text, pause, faults),
              fmt::format("Halvorix could not run it, on its own side (never the command's fault); placed again in "
                          "{} s ({} in a row)",
                          pause, faults));
        });
        // A cancel during the pause has to end the run here with its own reason, without another
        // placement.
        if (auto reason = wait_or_cancel(cancel, static_cast<double>(pause))) {
          finish_task_run(scope, cell, "cancelled", std::nullopt, *reason, *reason, std::nullopt);
          return;
        }
        continue;
      }
      case Ending::cancelled:
        finish_task_run(scope, cell, "cancelled", std::nullopt, how.text, how.text, std::nullopt);
        return;
      case Ending::failed:
        finish_task_run(scope, cell, "failed", std::nullopt, how.text, how.text, std::nullopt);
        return;
      case Ending::refused:
        // Halvorix could not run it: said as such, and not the command's
        // failure (its exit code is never one the command gave).
        finish_task_run(scope, cell, "infra", std::nullopt, how.text, how.shown, std::nullopt);
        return;
    }
  }
}

void start_task_run_watcher(const TaskScope& scope, const RunCell& cell, const seam::Cancel& cancel,
                            std::optional<Carried> carried) {
  const std::string run_id = cell->lock()->id;
  // The lambda holds its own copies of the scope, the cell and the flag, since the caller returns
  // while the thread runs on. It is mutable so that `carried` can be moved out.
  Status spawned = spawn_named_thread(fmt::format("task-{}", run_id), [scope, cell, cancel, carried]() mutable {
    const std::string id = cell->lock()->id;
    try {
      task_run_body(scope, cell, cancel, std::move(carried));
    } catch (...) {
      // Whatever was thrown, not only a standard exception: anything else
      // would end the daemon.
      const std::string why = fmt::format("the daemon failed running it (a panic, caught): {}",
                                          panic_message(std::current_exception()));
      seam::journal_line(fmt::format("task run {}", id), why);
      finish_task_run(scope, cell, "infra", std::nullopt, why,
                      "Halvorix failed running it, on its own side (its operator reads why)", std::nullopt);
    }
    // Reached after a normal end and after a caught one, and only once the final record is
    // written: until then the registry shows the run as live and adoption leaves it alone.
    unregister_task_run(id);
  });
  if (spawned) return;
  const std::string why = spawned.error().to_string();
  std::string id;
  {
    auto run = cell->lock();
    id = run->id;
    say_task_line(fmt::format("halvorix: task run {} not started: {}", id, why));
    // The state decides what the next adoption does. A running command is still on its backend, so
    // it stays "running" with its lease and is followed again; anything else goes back to waiting
    // and is placed.
    if (run->state == "running") {
      run->why = fmt::format("the daemon could not watch it ({}); it is watched again in seconds", why);
    } else {
      run->state = "waiting";
      run->why = fmt::format(
          "the daemon could not start it ({}): a machine fault, never the command's; it is placed again in seconds",
          why);
    }
    (void)write_task_run(scope, *run);
  }
  // The record still carries this daemon's process id, so once the run is out of the registry,
  // adopt_task_runs called with `mine` set picks it up.
  unregister_task_run(id);
}

}  // namespace detail_task_life

using namespace detail_task_life;

// Never below 1: with a base of 0 every pause would be 0 and a run whose backend keeps failing
// would loop without rest.
void set_task_fault_pause_base(uint64_t secs) { fault_pause_base.store(std::max<uint64_t>(secs, 1)); }

// Checks come first, then the registry, then the disk, then the thread. The returned record is the
// state at the start, and the watcher changes its own copy in the cell. A watcher that could not
// start is no error here: the run is already recorded and waits for adoption.
Result<Run> create_task_run(const TaskScope& scope, std::string_view task_name, const config::Task& task,
                            std::string_view by) {
  HX_TRY(config::validate_task(task, task_name));
  if (!scope.is_host && task.volume) return fail("a volume is the operator's alone");
  // The values are dropped at once: this only makes a missing secret fail the request itself.
  // start_task_run reads them again at each attempt.
  for (const auto& [var, value] : task.env)
    if (const auto* named = std::get_if<config::EnvSecret>(&value.value))
      HX_TRY(with_context(task_secret_value(scope, named->secret, task_name), fmt::format("`{}`", var)));
  Run run;
  run.id = new_run_id();
  run.task = std::string(task_name);
  run.argv = task.run;
  run.requires_ = task.requires_;
  run.priority = default_priority(scope, task_name, task);
  run.state = "waiting";
  run.why = "being placed";
  run.by = std::string(by);
  run.asked = now_secs();
  run.daemon = static_cast<uint32_t>(::getpid());
  run.engine = core::engine_stamp();
  run.spec = task;
  // Registered before it is written, so an adoption pass that finds the new record also finds it
  // registered and doesn't start a second watcher.
  std::optional<seam::Cancel> cancel = register_task_run(scope, run);
  if (!cancel) return fail("run {} is already live", run.id);
  if (auto wrote = write_task_run(scope, run); !wrote) {
    // Takes the registration back, so that a run without a record is not left listed as live.
    unregister_task_run(run.id);
    return fail(std::move(wrote.error()));
  }
  auto cell = std::make_shared<bound::Guarded<Run>>(bound::leaf_lock_level, run);
  start_task_run_watcher(scope, cell, *cancel, std::nullopt);
  return run;
}

// With `mine` false it takes over runs recorded by another process, as after a restart; with
// `mine` true it takes this process's own runs that have no watcher, such as those whose thread
// could not be started. Returns how many records it took over.
size_t adopt_task_runs(const TaskScope& scope, bool mine) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  size_t adopted = 0;
  for (Run run : list_live_task_runs(scope)) {
    if (run.state == "done") continue;
    if (mine ? run.daemon != me : run.daemon == me) continue;
    // A registered run already has its watcher; a second one would run its command twice.
    if (task_run_registered(run.id)) continue;
    run.daemon = me;
    std::optional<Carried> carried;
    // Only a run with both a backend and a lease on record can be followed where it is. Without
    // either, there is nothing to ask about its command and it is placed again.
    if (run.state == "running" && run.backend && run.lease) {
      auto found = scope.backends.find(*run.backend);
      if (found != scope.backends.end()) {
        std::shared_ptr<exec::ComputeBackend> backend = exec::open_backend(*run.backend, found->second.backend);
        backend->adopt(exec::Lease{run.lease->id, run.lease->dir});
        carried = Carried{std::move(backend), *run.lease};
      } else {
        run.state = "waiting";
        set_run_why(scope.is_host, run,
                    fmt::format("its backend {} is no longer configured: placed again", *run.backend),
                    fmt::format("its backend {} is no longer configured: placed again",
                                task_backend_label(scope, *run.backend)));
      }
    } else {
      run.state = "waiting";
    }
    // The new owner must be on disk before the run is watched. If the write fails, the record
    // keeps its old owner and a later pass can try again.
    if (!write_task_run(scope, run)) continue;
    ++adopted;
    std::optional<seam::Cancel> cancel = register_task_run(scope, run);
    // The run was registered between the test above and here, so the other holder keeps it.
    if (!cancel) continue;
    auto cell = std::make_shared<bound::Guarded<Run>>(bound::leaf_lock_level, run);
    start_task_run_watcher(scope, cell, *cancel, std::move(carried));
  }
  return adopted;
}

}  // namespace halvorix::daemon
