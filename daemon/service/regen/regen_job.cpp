/*
 * Runs one regenerate job for a commit: the commit goes from the mirror into a scratch repository,
 * a backend is asked for a slot until one takes the job, the checkout and then the script run in
 * that slot, and the output becomes an outcome, a patch and a log, with the usage booked last. One
 * time budget covers the wait, the checkout and the script. Staging also counts the job for its
 * repo; run_regen_job does not lower that count itself, regen_slot_release does.
 */
#include "daemon/service/regen/regen_job.hpp"
#include "daemon/service/judging/check_figures.hpp"
#include "daemon/service/judging/judging_routines.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/run_usage.hpp"
#include "core/text_helpers.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "daemon/service/judging/judged_refs.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/regen/regen_state.hpp"
#include "daemon/service/service.hpp"
#include "exec/chooser.hpp"
#include "exec/closed_paths.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tenant_rooms.hpp"
#include "exec/workspace_prep.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::regen {

namespace detail_regen_job {

using Clock = std::chrono::steady_clock;

// Whole seconds, cut down: 4.9 s counts as 4. On the steady clock, a change of the wall clock does
// not stretch or shorten the budget.
uint64_t secs_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// The commit fetched from the mirror into the scratch repository as
// refs/halvorix/c/<commit>, under the regeneration lock.
Status stage_commit(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    std::string_view commit, const std::filesystem::path& scratch) {
  RegenState& state = *service.conflict_table->regen;
  // Held to the end of the function, so another job's staging cannot come between the counting,
  // the clearing and the fetch.
  auto held = state.staging.lock();
  // The pin gives the fetch a ref to ask for by name and keeps the commit reachable in the mirror
  // until the fetch is over.
  const std::string pin = fmt::format("refs/halvorix/regen/{}", commit);
  HX_TRY(zazo::run_git(mirror, {"update-ref", pin, std::string(commit)}));
  std::error_code ec;
  if (!std::filesystem::exists(scratch / ".git", ec)) {
    std::filesystem::create_directories(scratch, ec);
    if (ec) return fail("making {}: {}", scratch.string(), ec.message());
    HX_TRY(zazo::run_git(scratch, {"init", "-q"}));
  }
  bool first = false;
  {
    auto counts = state.jobs_per_repo.lock();
    // A missing entry starts at 0, so a repo's first job reads 0 and leaves 1. A second job beside
    // it reads 1 and skips the step below, which would otherwise touch the scratch's refs while
    // the first job may need them.
    first = (*counts)[repo.repo]++ == 0;
  }
  if (first)
    if (auto cleared = git_update_refs(scratch); !cleared)
      record_failed_heal(service, "reaped.pins", scratch.string(), cleared.error().to_string());
  auto fetched = zazo::run_git(
      scratch, {"fetch", "-q", mirror.string(), fmt::format("+refs/halvorix/regen/{0}:refs/halvorix/c/{0}", commit)});
  // Done before the fetch is judged, so a failed fetch does not leave the pin behind. When both
  // fail, the fetch's error is the one given.
  auto unpinned = zazo::run_git(mirror, {"update-ref", "-d", pin});
  if (!fetched) return fail(std::move(fetched.error()));
  if (!unpinned) return fail(std::move(unpinned.error()));
  return {};
}

// A backend that took the job, with the slot it gave.
struct Placed {
  std::string name;
  config::Backend entry;
  std::shared_ptr<exec::ComputeBackend> backend;
  exec::Lease lease;
};

// One try at placing the job: the backend and slot, or the reasons none
// took it.
std::variant<Placed, std::vector<std::string>> place_once(TenantService& service, const Repo& repo,
                                                          const BackendsInForce& usable, uint64_t budget_secs) {
  std::vector<std::string> reasons;
  // A budget that cannot be read or that refuses comes back as a reason, so the caller tries again
  // instead of ending the job.
  auto standing = daily_budget_state(service, repo);
  if (!standing) return std::vector<std::string>{standing.error().to_string()};
  if (standing->refused) return std::vector<std::string>{standing->refusal};
  // Index i is the same backend in names and opened. opened also owns the objects that handles
  // only points to, so it must live through the choice.
  std::vector<std::pair<std::string, const config::Backend*>> names;
  std::vector<std::shared_ptr<exec::ComputeBackend>> opened;
  for (auto& [name, b] : backend_objects(usable)) {
    names.emplace_back(name, &usable.at(name).backend);
    opened.push_back(std::move(b));
  }
  std::vector<exec::ComputeBackend*> handles;
  for (auto& b : opened) handles.push_back(b.get());
  exec::ChoiceRequest request;
  request.tenant = service.tenant;
  request.repo = repo.repo;
  request.check = std::string(kRegenLabel);
  request.demand.secs = static_cast<double>(budget_secs);
  request.budget_left = standing->dollars_left;
  exec::PlacementPolicy policy;
  policy.budget_left = standing->dollars_left;
  exec::ChoiceOutcome chosen = exec::choose_backend(
      handles, request, policy, exec::ChoiceContext{service.tenant, std::string(kRegenLabel)});
  if (auto* failed = std::get_if<exec::ChoiceFailed>(&chosen)) return std::vector<std::string>{failed->error.to_string()};
  if (auto* wait = std::get_if<exec::ChoiceWait>(&chosen))
    return wait->reasons.empty() ? std::vector<std::string>{wait->text} : wait->reasons;
  auto& choice = std::get<exec::BackendChoice>(chosen);
  // The choice may carry the profile's name or the configured one. The first match counts, and
  // Placed takes the configured name, a copy of the entry and a share of the backend, which
  // outlive this call.
  for (size_t i = 0; i < opened.size(); ++i)
    if (opened[i]->profile().name == choice.backend || names[i].first == choice.backend)
      return Placed{names[i].first, *names[i].second, opened[i], choice.lease};
  return std::vector<std::string>{fmt::format("placed on {}, a backend it was not offered", choice.backend)};
}

// The outcome follows succeeded, the stop follows ran.exited alone: a script that exits without
// yielding a patch is booked red but completed.
core::Record regen_usage(TenantService& service, const Repo& repo, std::string_view commit, const Placed& placed,
                         const exec::RunResult& ran, uint64_t started, bool succeeded) {
  const exec::BackendProfile profile = placed.backend->profile();
  core::JobMeterContext m;
  m.tenant = service.tenant_id;
  m.repo = repo.repo;
  m.move = std::string(commit);
  m.check = std::string(kRegenLabel);
  meter_backend(m, placed.name, profile);
  m.started = started;
  m.commit = std::string(commit);
  core::RunFacts facts;
  facts.seconds = ran.elapsed_secs;
  if (ran.machine_job) facts.job = usage_job_of(*ran.machine_job);
  core::Record record = core::usage_record_of_run(
      m, facts, succeeded ? core::RunOutcome::green : core::RunOutcome::red, std::nullopt, false,
      core::new_life(ran.exited ? core::Stop::completed : core::Stop::killed_limit, ran.exited ? "" : "deadline"));
  // The kinds of usage are a closed list without one of its own: the job is
  // a run, told apart by its check label.
  return record;
}

}  // namespace detail_regen_job

std::filesystem::path regen_scratch_repo(const TenantService& service, std::string_view repo) {
  return service.home / "jobs" / service.tenant / fmt::format("{}.regen", repo_file_key(repo));
}

// The last job's entry is erased, not left at 0: a count of 2 goes to 1, then away, and the next
// job staged is a first one again. A key without an entry is ignored.
void regen_slot_release(RegenState& state, std::string_view key) {
  auto counts = state.jobs_per_repo.lock();
  auto it = counts->find(std::string(key));
  if (it == counts->end()) return;
  if (it->second <= 1) counts->erase(it);
  else --it->second;
}

Result<RegenJobEnd> run_regen_job(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                  std::string_view commit, std::string_view prelude,
                                  const std::vector<std::string>& commands, uint64_t budget_secs) {
  using namespace detail_regen_job;
  // 1. The commit staged where the backend's checkout fetches it from.
  const std::filesystem::path scratch = regen_scratch_repo(service, repo.repo);
  if (auto staged = stage_commit(service, repo, mirror, commit, scratch); !staged)
    return fail(std::move(staged.error()).context("staging {} for the regenerate job", commit));
  const std::string script = regen_job_script(prelude, regen_echo_steps(commands));

  // 2-3. A backend and a slot, tried every 5 seconds within the budget.
  HX_ASSIGN(BackendsInForce usable, usable_backends(service, repo));
  if (usable.empty()) return fail("no enabled backend runs it");
  // The budget's clock starts here, so staging takes nothing from it.
  const Clock::time_point start = Clock::now();
  std::optional<Placed> placed;
  for (;;) {
    auto tried = place_once(service, repo, usable, budget_secs);
    if (auto* p = std::get_if<Placed>(&tried)) {
      placed = std::move(*p);
      break;
    }
    // Checked after a try, so even a budget of 0 gets one. With 12 s and instant refusals, tries
    // come at about 0, 5, 10 and 15 s; the fourth ends the wait, and the error gives its reasons
    // only.
    if (secs_since(start) >= budget_secs)
      return fail("no backend took it in {} s: {}", budget_secs,
                  core::joined(std::get<std::vector<std::string>>(tried), "; "));
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  // Gives the slot back on every return from here on, early errors included. Declared after
  // placed, it is destroyed before it, while the backend it refers to still lives.
  struct GiveBack {
    exec::ComputeBackend& backend;
    exec::Lease lease;
    ~GiveBack() { backend.release(lease); }
  } give_back{*placed->backend, placed->lease};
  // Declared after give_back, so this hold ends before the slot is released.
  LeaseHold held(placed->lease.id);

  // The tenant's room on the machine, as for every job of the tenant's.
  using config::Kind;
  if (placed->entry.kind == Kind::local || placed->entry.kind == Kind::host) {
    const InstallRoster roster = load_install_roster(service);
    const std::optional<uint32_t> own_uid =
        placed->entry.kind == Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    HX_TRY(exec::rooms_with_closed_paths(placed->name, placed->entry, roster, [&](std::vector<std::string> list) {
      return exec::make_tenant_rooms(placed->name, placed->entry, list, std::nullopt,
                                     exec::lease_room_runner(*placed->backend, placed->lease, service.tenant), own_uid);
    }));
  }

  // 4. The merged checkout, then the script, within what is left of the
  // budget.
  const auto left = [&] {
    // The result is at least 1 and the subtraction cannot wrap: of 600 s, 45 spent leave 555, and
    // 700 spent give 1.
    const uint64_t spent = secs_since(start);
    return spent >= budget_secs ? uint64_t{1} : budget_secs - spent;
  };
  exec::RunRequest place;
  place.name = placed->lease.id;
  place.tenant = service.tenant;
  place.dir = placed->lease.dir;
  place.cleanup_label = "regenerate";
  const std::string c(commit);
  HX_TRY(exec::prepare_workspace(*placed->backend, place, exec::WorkspaceSpec{c, c, c, {}, "", {}, false},
                                 scratch.string(), left()));
  exec::RunRequest job = place;
  job.script = script;
  job.env = {{"HALVORIX", "true"}, {"HALVORIX_REPO", repo.repo}, {"HALVORIX_COMMIT", c}};
  // Asked again here, so the checkout's time comes off too: of 600 s, 40 waiting and 60 preparing
  // leave the script 500.
  job.limit_secs = left();
  const uint64_t started = core::now_unix_secs();
  // An error here returns with no usage booked; once there is a RunResult, it is booked below
  // whatever its outcome.
  HX_ASSIGN(exec::RunResult ran, placed->backend->run(job));

  RegenJobEnd end;
  // Reads the raw output, so the patch is not taken from the lossy text made for end.output.
  RegenOutput read = read_regen_output(ran.output);
  RegenRun run;
  if (ran.exited) run.exit = ran.code;
  if (ran.infra) run.run_error = ran.failure_note.value_or("the backend lost the run");
  run.disk_full = ran.disk_full;
  run.oom_killed = ran.oom_killed;
  end.output = base::utf8_lossy(ran.output);
  // Must come before read.patch is moved out below, or the outcome would be judged from a
  // moved-from patch.
  end.outcome = regen_job_outcome(run, end.output, read.patch);
  end.patch = std::move(read.patch);
  end.log = std::move(read.log);
  const bool succeeded = std::holds_alternative<RegenPatch>(end.outcome);
  // A failed booking fails the whole call, even with a patch in hand, so no result is given
  // without its usage recorded.
  if (auto booked = core::append_usage_record(service.tenant_store(),
                                              regen_usage(service, repo, commit, *placed, ran, started, succeeded));
      !booked)
    return fail(std::move(booked.error()).context("booking the regenerate job's usage"));
  return end;
}

}  // namespace halvorix::daemon::regen
