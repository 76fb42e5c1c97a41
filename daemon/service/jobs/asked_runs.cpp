/*
 * Takes a run someone asked for from request to stored result. queue_run resolves the commit,
 * plans the steps, writes a queued record and puts an entry in service.asked_runs;
 * start_asked_runs then claims entries, passes them through admission and starts a job whose body
 * is run_job_body. While it executes, the sink feeds run_event_sink, which updates the entry that
 * follow_run and cancel_run read. finish_run takes the entry out of the table and writes its log
 * and record. The table's lock is held for short copies and edits; disk writes, git calls and
 * changes to the work-in-flight count happen after it is dropped.
 */
#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/service/judging/judging_routines.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/runs/run_args.hpp"
#include "daemon/runs/run_execute.hpp"
#include "daemon/runs/run_steps.hpp"
#include "daemon/runs/run_text.hpp"
#include "daemon/runs/run_upload.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "daemon/service/jobs/job_cancel.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"
#include "store/series.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_asked_runs {

using nlohmann::json;

// The kept log: cut back to kCutTo once it passes kCutAbove.
constexpr size_t kCutAbove = 14680064;
// Half of kCutAbove, so that after a cut about 7 MiB more must arrive before the next one, and a
// long log is not copied again on each append.
constexpr size_t kCutTo = 7340032;
// One `run_log` page at most, and the longest wait of one.
constexpr size_t kPageBytes = 262144;
// follow_run takes the smaller of this and the caller's wait: 60 asked for becomes 25, 10 stays
// 10.
constexpr uint64_t kMostWaitSecs = 25;
constexpr auto kFollowPoll = std::chrono::milliseconds(200);
// The seconds a cancelled run's process group has between TERM and KILL.
constexpr int kStopGraceSecs = 5;

// Shared by the whole process, so two ids made at the same nanosecond still differ in their last
// two digits.
std::atomic<uint32_t> id_counter{0};

uint64_t now_secs() { return core::now_unix_secs(); }


// Writes the run's record; a later write failure is passed over (the table
// stays the truth while the run lives).
void save_record(TenantService& service, const OnDemandRun& run) { (void)write_run(service.tenant_store(), run); }

// The default branch the mirror's HEAD names.
Result<std::string> default_branch(const std::filesystem::path& mirror) {
  // With --short, git prints `main` for refs/heads/main, and it fails when HEAD is not a symbolic
  // ref. The output ends in a newline, hence the trim before both the emptiness test and the
  // return.
  auto named = zazo::run_git(mirror, {"symbolic-ref", "--short", "HEAD"});
  if (!named || base::trim_unicode_space(*named).empty()) return fail("the repo has no default branch");
  return std::string(base::trim_unicode_space(*named));
}

// The run's steps, file, target, environment and default time limit.
struct Planned {
  // Stays empty for a plain script, which run_summary_json then shows as null.
  std::optional<std::string> file;
  std::vector<RunStep> steps;
  // The branch the run counts towards. It becomes the job's target and part of the key under which
  // step times are looked up.
  std::string to;
  std::map<std::string, std::string> env;
  uint64_t timeout = 3600;
};

// A script becomes a single step named "script" and keeps the default time limit and an empty
// environment. Otherwise steps, environment and limit come from the file found at the asked branch
// or commit.
Result<Planned> plan_steps(const std::filesystem::path& mirror, const RunArgs& args, std::string_view sha) {
  Planned out;
  if (const auto* script = std::get_if<ScriptStep>(&args.steps)) {
    HX_ASSIGN(out.to, default_branch(mirror));
    RunStep step;
    step.name = "script";
    // The arguments go in front as a `set --` line of their own, so the shell has them as $1, $2
    // and so on by the time the command's first line runs.
    step.run = args.args.empty() ? script->command
                                 : fmt::format("{}\n{}", command_with_args("set --", args.args), script->command);
    out.steps.push_back(std::move(step));
    return out;
  }
  const std::string branch_ref = fmt::format("refs/heads/{}", args.ref);
  // The `^{commit}` suffix makes git check that the branch leads to a commit. A tag or a bare hash
  // is not found under refs/heads/, so it counts as no branch and is read by its sha below.
  const bool is_branch = zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", branch_ref + "^{commit}"}).has_value();
  HX_ASSIGN(BranchFileSteps found,
            run_steps_from_branch_file(mirror, is_branch ? branch_ref : std::string(sha), args.ref, args.steps, args.args));
  out.file = found.file;
  out.steps = std::move(found.steps);
  out.env = found.parsed.env;
  out.timeout = found.deadline_secs;
  // A branch is its own target; a run of a tag or commit is counted under the default branch
  // instead.
  if (is_branch) {
    out.to = args.ref;
  } else {
    HX_ASSIGN(out.to, default_branch(mirror));
  }
  return out;
}

void erase_job_notes(TenantService& service, const std::string& repo, const std::string& id) {
  {
    // The inner scope drops the queue's lock before the next two are taken, so these three locks
    // are not held together here.
    auto queue = service.waiting_queue.lock();
    std::erase_if(*queue, [&](const WaitEntry& e) { return e.repo == repo && e.from == id; });
  }
  service.wait_notes.lock()->erase({repo, id});
  service.trails.lock()->erase({repo, id});
}

// Cancels the run's job on the caller's behalf; false when none runs.
bool cancel_run_job(TenantService& service, const std::string& repo, const std::string& id, std::string_view who) {
  // The lock stays held over cancel_job, because `job` is a reference into the table. The kind is
  // compared as well as repo and id, so a job of another kind is left alone.
  auto jobs = service.jobs.lock();
  for (auto& [n, job] : *jobs)
    if (job.repo == repo && job.move == id && job.spec.kind == kJobKindOnDemand) {
      cancel_job(service, job, who, false);
      return true;
    }
  return false;
}

// The body of a run's check job.
Status run_job_body(TenantService& service, const std::string& id, const std::filesystem::path& clone,
                    const JobHandle& handle) {
  // The run is copied out under the lock and the body works on the copy, since execution is long
  // and the sink needs the same lock. No entry means the run was already ended, so there is
  // nothing to do.
  std::optional<OnDemandRun> copied;
  {
    auto table = service.asked_runs.lock();
    if (auto it = table->find(id); it != table->end()) copied = it->second.run;
  }
  if (!copied) return ok();
  const OnDemandRun run = std::move(*copied);
  auto registered = find_repo(service.tenant_store(), run.repo);
  if (!registered || !*registered) {
    finish_run(service, id, "error", std::nullopt, fmt::format("{} is no longer registered", run.repo));
    return ok();
  }
  const Repo repo = **registered;
  auto budget = daily_budget_state(service, repo);
  // A failed budget lookup is carried over as the error of `usable`, so the one check below
  // handles both failures.
  auto usable = budget ? usable_backends(service, repo) : Result<BackendsInForce>(std::unexpected(budget.error()));
  if (!usable) {
    finish_run(service, id, "error", std::nullopt, usable.error().to_string());
    return ok();
  }
  if (budget->refused) {
    finish_run(service, id, "error", std::nullopt, budget->refusal);
    return ok();
  }
  RunContext ctx;
  ctx.tenant = service.tenant;
  ctx.store = service.tenant_store();
  ctx.repo = repo;
  ctx.repo_dir = clone;
  ctx.backends = std::move(*usable);
  ctx.roster = load_install_roster(service);
  ctx.fair_key = repo_fair_key(service, repo);
  ctx.budget_left = budget->dollars_left;
  // The context borrows the handle, which must therefore outlive execute_run; it belongs to the
  // caller of this body.
  ctx.job = &handle;
  // Maps the executor's tags to run events. A line is also noted as the job's progress, while log
  // text goes to the run alone. The service and handle are held by reference, so the sink must not
  // be kept beyond this call.
  const RunSink sink = [&service, &handle, id](RunSinkTag tag, std::string_view text) {
    switch (tag) {
      case RunSinkTag::backend: run_event_sink(service, id, RunEvent{RunEvent::started, std::string(text)}); break;
      case RunSinkTag::line:
        handle.note_progress(text);
        run_event_sink(service, id, RunEvent{RunEvent::cell, std::string(text)});
        break;
      case RunSinkTag::log: run_event_sink(service, id, RunEvent{RunEvent::output, std::string(text)}); break;
      case RunSinkTag::step_end: run_event_sink(service, id, RunEvent{RunEvent::save, {}}); break;
    }
  };
  // The claim keeps the daemon busy while it runs: an update waits for its
  // end.
  Result<RunOutcome> outcome = execute_run(run, ctx, sink);
  const seam::Cancel cancel = handle.cancel_flag();
  // A result comes before a cancel: a run that finished just as it was being cancelled keeps its
  // real state and exit code.
  if (outcome) {
    finish_run(service, id, outcome->state, outcome->exit, outcome->summary);
    return ok();
  }
  if (auto reason = cancel.reason()) {
    finish_run(service, id, "cancelled", std::nullopt, *reason);
    // Returned as an error, unlike the other endings, so that the job is told it was cancelled as
    // well as the run.
    return core::fail_with(core::Cancelled{*reason});
  }
  // Compute was not available after all, so the run is not ended: it goes back to queued,
  // unclaimed and parked, with its entry still in the table.
  if (const auto* waiting = outcome.error().payload_as<core::Waiting>()) {
    std::optional<OnDemandRun> parked;
    // Declared outside the lock's scope so that the busy mark can be moved out under the lock and
    // released after it.
    WorkGuard was_busy;
    {
      auto table = service.asked_runs.lock();
      if (auto it = table->find(id); it != table->end()) {
        AskedRunEntry& e = it->second;
        e.run.state = "queued";
        // Back to the backend asked for, if one was, because the started event had put the chosen
        // one here.
        e.run.backend = e.run.hint.value_or("");
        // Zero means not started, which makes run_summary_json report 0 seconds for the time it
        // waits again.
        e.run.started = 0;
        e.run.why = fmt::format("{}: {}", kWaitingOnCompute, waiting->shown.empty() ? waiting->why : waiting->shown);
        e.claimed = false;
        was_busy = std::move(e.busy);
        // start_asked_runs passes over a parked run unless forced, so a newly queued run does not
        // at once retry this one.
        e.parked = true;
        parked = e.run;
      }
    }
    was_busy.release();
    if (parked) save_record(service, *parked);
    return ok();
  }
  finish_run(service, id, "error", std::nullopt, outcome.error().to_string());
  return ok();
}

constexpr std::string_view kPausedForUpdate = "paused for a few seconds: an update is swapping the daemon";

// A claimed run whose job ends without running its body (the job was
// cancelled before it started, or its clone could not be made) is ended
// with it, so that it is never left claimed (and the daemon busy) for good.
struct UnranRun {
  // Shared by the copies of the job's body: when the last copy is destroyed without having run,
  // the destructor ends the run.
  UnranRun(ServiceHandle s, std::string i) : service(std::move(s)), id(std::move(i)) {}
  UnranRun(const UnranRun&) = delete;
  UnranRun& operator=(const UnranRun&) = delete;
  ~UnranRun() {
    if (ran) return;
    std::optional<std::string> cancelled_by;
    {
      auto table = service->asked_runs.lock();
      auto it = table->find(id);
      // Gone or unclaimed means that another path has already ended the run or put it back in the
      // queue.
      if (it == table->end() || !it->second.claimed) return;
      // Copied so that the lock is gone before finish_run, which takes the same one.
      cancelled_by = it->second.cancel_requested_by;
    }
    if (cancelled_by)
      finish_run(*service, id, "cancelled", std::nullopt, fmt::format("cancelled by {} before it started", *cancelled_by));
    else
      finish_run(*service, id, "error", std::nullopt, "its job ended before the run started");
  }
  ServiceHandle service;
  std::string id;
  // Set as the body's first act. From there run_job_body is responsible for how the run ends.
  std::atomic<bool> ran{false};
};

}  // namespace detail_asked_runs

using namespace detail_asked_runs;

std::string new_asked_run_id() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const uint32_t n = id_counter.fetch_add(1) & 0xff;
  // Fixed width with leading zeros, so that comparing ids as text orders them by time; list_runs
  // relies on this for newest first. Every id is 19 characters long.
  return fmt::format("r{:016x}{:02x}", static_cast<uint64_t>(nanos), n);
}

json run_summary_json(const OnDemandRun& run) {
  json steps = json::array();
  for (const RunStep& s : run.steps) steps.push_back(s.name);
  json out = json::object();
  out["id"] = run.id;
  out["repo"] = run.repo;
  out["ref"] = run.ref;
  out["sha"] = run.sha;
  out["state"] = run.state;
  out["backend"] = run.backend;
  out["file"] = run.file ? json(*run.file) : json(nullptr);
  out["uploaded"] = run.uploaded;
  out["steps"] = std::move(steps);
  out["queued"] = run.queued;
  out["started"] = run.started;
  // Time so far for a running run, total time for an ended one. Started 100 and ended 160 gives
  // 60; if the clock was set back and ended is 90, the result is 0 rather than a huge unsigned
  // number.
  uint64_t secs = 0;
  if (run.started != 0) {
    const uint64_t end = run.ended != 0 ? run.ended : now_secs();
    secs = end > run.started ? end - run.started : 0;
  }
  out["secs"] = secs;
  out["exit"] = run.exit ? json(*run.exit) : json(nullptr);
  out["by"] = run.by;
  out["why"] = run.why;
  return out;
}

uint64_t append_run_output(std::string& log, std::string_view bytes) {
  log.append(bytes);
  if (log.size() <= kCutAbove) return 0;
  const std::string kept = log_tail(log, kCutTo);
  // Measured from what was really kept, since starting at a line may keep less than kCutTo. A log
  // of 14680065 bytes of which 7340000 are kept gives 7340065, which the caller adds to log_cut so
  // that offsets stay true.
  const uint64_t dropped = log.size() - kept.size();
  log = kept;
  return dropped;
}

Result<std::optional<std::pair<OnDemandRun, std::string>>> load_run(TenantService& service, std::string_view id) {
  using Found = std::optional<std::pair<OnDemandRun, std::string>>;
  // Checked before the id is used to look anything up in the store.
  HX_TRY(check_run_id(id));
  {
    auto table = service.asked_runs.lock();
    if (auto it = table->find(std::string(id)); it != table->end()) return Found({it->second.run, it->second.log});
  }
  HX_ASSIGN(std::optional<OnDemandRun> stored, read_run(service.tenant_store(), id));
  if (!stored) return Found();
  HX_ASSIGN(std::string log, read_on_demand_log(service.tenant_store(), id));
  return Found({std::move(*stored), std::move(log)});
}

Result<OnDemandRun> queue_run(TenantService& service, const RunArgs& args, std::string_view by) {
  // Comes first so that runs left queued by an earlier process are in the table and get their try
  // along with this one.
  restore_stored_runs(service);
  // 2.-3. The repo and the backend asked for.
  HX_ASSIGN(std::optional<Repo> found, find_repo(service.tenant_store(), args.repo));
  if (!found) return fail("{} is not registered", args.repo);
  const Repo repo = std::move(*found);
  if (repo.paused) return fail("{} is paused", args.repo);
  if (args.backend) {
    HX_ASSIGN(BackendsInForce usable, usable_backends(service, repo));
    if (!usable.contains(*args.backend)) return fail("no backend `{}` is enabled for {}", *args.backend, args.repo);
  }
  // 4. The mirror, made and fetched when it has no HEAD yet.
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // A failure here is kept, not returned: it matters only if the mirror has to be synced. With a
  // usable mirror the run can go on without a forge client.
  auto conn = cached_forge_client(service, repo, repo.shadow);
  const auto refresh = [&]() -> Status {
    if (!conn) return fail(conn.error());
    HX_TRY(sync_repo_mirror(service, repo, *conn));
    return ok();
  };
  {
    std::error_code ec;
    if (!std::filesystem::exists(mirror / "HEAD", ec)) HX_TRY(refresh());
  }
  // 5.-6. The id and the commit.
  const std::string id = new_asked_run_id();
  std::string sha;
  if (!args.upload) {
    // The name is put into a refspec, so only one that passes this check is fetched. The fetch's
    // result is dropped: if it fails, or the ref is no branch, the commit is resolved from what
    // the mirror already holds.
    if (is_safe_ref_name(args.ref)) {
      GitEnv env;
      if (conn) env = conn->git_env;
      (void)zazo::hardened_git_text(mirror, {"fetch", "-q", "origin", fmt::format("+refs/heads/{0}:refs/heads/{0}", args.ref)},
                                    env);
    }
    // What the caller asked for does not resolve: the caller's to mend,
    // though git said so.
    auto resolved = resolve_asked_commit(mirror, repo.repo, args.ref);
    if (!resolved) return fail(op_invalid(resolved.error().to_string()));
    sha = std::move(*resolved);
  } else {
    // A bundle may build on commits the mirror does not have yet, so a failed import is tried once
    // more after a sync. Only the second failure is reported, as the caller's error.
    if (!import_upload(mirror, id, args.upload->commit, args.upload->bundle)) {
      (void)refresh();
      if (auto again = import_upload(mirror, id, args.upload->commit, args.upload->bundle); !again)
        return fail(op_invalid(again.error().to_string()));
    }
    sha = args.upload->commit;
  }
  // 7. The steps.
  auto planned = plan_steps(mirror, args, sha);
  // An empty plan is turned into a failure so that it shares the cleanup below, which drops the
  // ref made for an upload.
  if (planned && planned->steps.empty()) planned = fail("no step to run");
  if (!planned) {
    if (args.upload) drop_run_ref(mirror, id);
    return fail(std::move(planned.error()));
  }
  // 8.-11. The record, then its entry.
  OnDemandRun run;
  run.id = id;
  run.repo = repo.repo;
  run.ref = args.ref;
  run.sha = sha;
  run.to = planned->to;
  run.file = planned->file;
  run.steps = std::move(planned->steps);
  run.env = std::move(planned->env);
  // The hint keeps what was asked for, while `backend` is overwritten once the run starts; a
  // parked run gets its backend back from the hint.
  run.hint = args.backend;
  run.backend = args.backend.value_or("");
  // The caller's limit wins over the planned one, and 0 is raised to 1 second.
  run.timeout = std::max<uint64_t>(args.timeout.value_or(planned->timeout), 1);
  run.by = std::string(by);
  run.state = "queued";
  run.why = std::string(kWaitingOnCompute);
  run.queued = now_secs();
  run.uploaded = args.upload.has_value();
  // Written before the entry exists, so a failed write leaves no live run without a record behind
  // it.
  if (auto wrote = write_run(service.tenant_store(), run); !wrote) {
    if (args.upload) drop_run_ref(mirror, id);
    return fail(std::move(wrote.error()));
  }
  service.asked_runs.lock()->insert_or_assign(id, AskedRunEntry{run, {}, std::nullopt, false, false, {}});
  // 12.-13.
  start_asked_runs(service, false);
  // Read again because the start just tried may have changed the run's state or reason, or ended
  // it.
  HX_ASSIGN(auto now, load_run(service, id));
  if (!now) return fail("the run is gone");
  return std::move(now->first);
}

void start_asked_runs(TenantService& service, bool force) {
  // 1. The runs to try, oldest first.
  std::vector<OnDemandRun> collected;
  {
    // Takes a snapshot so that the lock is free during git, store and admission work. The copies
    // can go stale, which is why each run is looked up again before it is claimed.
    auto table = service.asked_runs.lock();
    for (auto& [id, e] : *table) {
      if (e.claimed || (e.parked && !force)) continue;
      // A forced pass clears the mark, so later unforced calls may try the run again too.
      if (force) e.parked = false;
      collected.push_back(e.run);
    }
  }
  if (collected.empty()) return;
  // 2. An update swapping the daemon holds them back.
  if (pause_marker_fresh(service.home)) {
    // Only the reason shown changes. The runs stay queued and unclaimed, and a later call picks
    // them up.
    auto table = service.asked_runs.lock();
    for (const OnDemandRun& r : collected)
      if (auto it = table->find(r.id); it != table->end())
        it->second.run.why = std::string(kPausedForUpdate);
    return;
  }
  for (const OnDemandRun& run : collected) {
    // 3.1. Its repo.
    auto registered = find_repo(service.tenant_store(), run.repo);
    if (!registered || !*registered) {
      finish_run(service, run.id, "error", std::nullopt, fmt::format("{} is no longer registered", run.repo));
      continue;
    }
    const Repo repo = **registered;
    // 3.2. Claimed here, or by another caller already. A claimed run keeps
    // an update's drain waiting; one that began swapping the daemon since
    // holds the rest back.
    // (The count of work in flight is never taken under the table's lock.)
    if (!try_enter_work(service.home)) {
      auto table = service.asked_runs.lock();
      for (const OnDemandRun& r : collected)
        if (auto held = table->find(r.id); held != table->end() && !held->second.claimed)
          held->second.run.why = std::string(kPausedForUpdate);
      return;
    }
    // Takes over the entry counted just above. It is declared before the lock's scope so that on
    // the early `continue` the lock is dropped first and the guard afterwards.
    WorkGuard busy = WorkGuard::entered();
    {
      auto table = service.asked_runs.lock();
      auto it = table->find(run.id);
      // Two callers may hold the same run in their snapshots; the one that sets the flag under
      // this lock goes on and the other skips it.
      if (it == table->end() || it->second.claimed) continue;
      it->second.claimed = true;
      it->second.busy = std::move(busy);
    }
    // 3.3. How long it is expected to take.
    double expected = 0;
    std::vector<EstimatedCheck> steps;
    for (const RunStep& s : run.steps) steps.push_back(EstimatedCheck{s.name, hashed_run_key(run.repo, run.to, s.name)});
    // The longest step counts, not the sum: estimates of 40, 90 and 10 give 90. With no estimate
    // it stays 0.
    for (const RunEstimate& e : run_estimates(service.tenant_store(), steps)) expected = std::max(expected, e.estimate);
    // 3.4.-3.5. Admission.
    WorkRequest work;
    work.secs = expected;
    if (!admit_or_queue(service, repo, run.id, run.sha, work, 0)) {
      {
        auto queue = service.waiting_queue.lock();
        // A refused run does not stay in the waiting queue: it waits in the asked-for table, and
        // start_asked_runs offers it again.
        std::erase_if(*queue, [&](const WaitEntry& e) { return e.repo == run.repo && e.from == run.id; });
      }
      publish_queue_counts(service);
      (void)preempt_replay(service);
      std::string reason(kWaitingOnCompute);
      {
        auto notes = service.wait_notes.lock();
        if (auto it = notes->find({run.repo, run.id}); it != notes->end() && !it->second.shown.empty())
          reason = it->second.shown;
      }
      // A cancel that came while the run was claimed found no job to stop and only left its name.
      // It is honoured here, since otherwise the run would go back to waiting.
      std::optional<std::string> cancelled_by;
      WorkGuard was_busy;
      {
        auto table = service.asked_runs.lock();
        if (auto it = table->find(run.id); it != table->end()) {
          it->second.claimed = false;
          was_busy = std::move(it->second.busy);
          it->second.run.why = reason;
          cancelled_by = it->second.cancel_requested_by;
        }
      }
      was_busy.release();
      if (cancelled_by)
        finish_run(service, run.id, "cancelled", std::nullopt, fmt::format("cancelled by {} before it started", *cancelled_by));
      continue;
    }
    // 3.6. Admitted: its job.
    service.wait_notes.lock()->erase({run.repo, run.id});
    JobSpec spec;
    spec.target = run.to;
    // For example ref `main` with a sha beginning 0123456789abcdef gives `main@0123456789ab`.
    spec.second = fmt::format("{}@{}", run.ref, run.sha.substr(0, 12));
    spec.head = run.sha;
    spec.real = expected;
    spec.kind = kJobKindOnDemand;
    const std::string id = run.id;
    auto unran = std::make_shared<UnranRun>(service.shared_from_this(), id);
    JobBody body = [id, unran](const ServiceHandle& svc, const JobContext&, std::filesystem::path clone,
                               const JobHandle& handle, const TrailSink&) -> Status {
      unran->ran = true;
      return run_job_body(*svc, id, clone, handle);
    };
    // Drops this function's own share, so that the guard's life depends on the body alone. Kept
    // here, it would delay the ending of a run whose body was thrown away.
    unran.reset();
    start_job_worker(service.shared_from_this(), repo, run.id, std::move(spec), std::move(body));
    std::optional<std::string> cancelled_by;
    {
      auto table = service.asked_runs.lock();
      if (auto it = table->find(run.id); it != table->end()) cancelled_by = it->second.cancel_requested_by;
    }
    // Covers a cancel that arrived between the claim and the job's start. cancel_run could not
    // find a job then, so the request is passed on now that one exists.
    if (cancelled_by) (void)cancel_run_job(service, run.repo, run.id, *cancelled_by);
  }
}

void restore_stored_runs(TenantService& service) {
  // The exchange lets exactly one caller through, even when several arrive at once; the others
  // return without waiting for it.
  if (service.runs_restored.exchange(true)) return;
  auto stored = list_stored_runs(service.tenant_store());
  if (!stored) return;
  for (OnDemandRun& run : *stored) {
    if (run_state_ended(run.state)) continue;
    // A live entry is newer than its stored record, so it is left as it is.
    if (service.asked_runs.lock()->contains(run.id)) continue;
    if (run.state == "queued") {
      std::string log = read_on_demand_log(service.tenant_store(), run.id).value_or("");
      // Copied first because `run` is moved into the entry in the call that also needs its id as
      // the key.
      const std::string id = run.id;
      auto table = service.asked_runs.lock();
      table->try_emplace(id, AskedRunEntry{std::move(run), std::move(log), std::nullopt, false, false, {}});
      continue;
    }
    // Not ended and not queued means it was running under a process that is gone, so its record is
    // closed without entering the table.
    run.state = "error";
    run.why = std::string(kDaemonStoppedUnderRun);
    run.ended = now_secs();
    save_record(service, run);
  }
}

void finish_run(TenantService& service, std::string_view id, std::string_view state, std::optional<int32_t> exit,
                std::string_view why) {
  std::optional<AskedRunEntry> entry;
  {
    auto table = service.asked_runs.lock();
    if (auto it = table->find(std::string(id)); it != table->end()) {
      // Moving the entry out and erasing it under one lock lets a single caller end the run; a
      // second call finds nothing and returns without writing.
      entry = std::move(it->second);
      table->erase(it);
    }
  }
  if (!entry) return;
  // Its end is no longer work in flight.
  entry->busy.release();
  OnDemandRun& run = entry->run;
  run.state = std::string(state);
  run.exit = exit;
  run.why = std::string(why);
  run.ended = now_secs();
  (void)write_run_log(service.tenant_store(), run.id, entry->log);
  save_record(service, run);
  if (run.uploaded) drop_run_ref(repo_mirror_path(service, run.repo), run.id);
  erase_job_notes(service, run.repo, run.id);
}

void run_event_sink(TenantService& service, std::string_view id, const RunEvent& event) {
  // Holds copies of what must be saved, taken under the lock and written after it. The log part is
  // empty when only the record is due.
  std::optional<std::pair<OnDemandRun, std::optional<std::string>>> to_save;
  {
    auto table = service.asked_runs.lock();
    auto it = table->find(std::string(id));
    // The run has already ended, so a late event is ignored and cannot overwrite its final record.
    if (it == table->end()) return;
    AskedRunEntry& e = it->second;
    switch (event.kind) {
      case RunEvent::started:
        e.run.state = "running";
        e.run.backend = event.text;
        e.run.started = now_secs();
        e.run.why.clear();
        to_save.emplace(e.run, std::nullopt);
        break;
      // Kept in memory only; it reaches the store with the next save or when the run ends.
      case RunEvent::cell: e.run.cells.push_back(event.text); break;
      case RunEvent::output: e.run.log_cut += append_run_output(e.log, event.text); break;
      case RunEvent::save: to_save.emplace(e.run, e.log); break;
    }
  }
  if (!to_save) return;
  if (to_save->second) (void)write_run_log(service.tenant_store(), id, *to_save->second);
  save_record(service, to_save->first);
}

std::optional<RunMark> run_progress_mark(TenantService& service, std::string_view id) {
  auto table = service.asked_runs.lock();
  auto it = table->find(std::string(id));
  if (it == table->end()) return std::nullopt;
  const AskedRunEntry& e = it->second;
  // The end is an offset into all output ever received, not into the kept text, so a cut does not
  // move it back: 1000 bytes cut and 500 kept give 1500.
  return RunMark{e.run.state, e.run.why, e.run.log_cut + e.log.size(), e.run.cells.size()};
}

Result<json> follow_run(TenantService& service, std::string_view id, std::optional<uint64_t> after, uint64_t lines,
                        uint64_t wait_secs) {
  HX_TRY(check_run_id(id));
  // 2. Waiting for news past `after`.
  if (after) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(wait_secs, kMostWaitSecs));
    // The state to compare against. A run that is not live has no mark, so the loop is skipped and
    // its stored log is answered at once.
    const std::optional<RunMark> first = run_progress_mark(service, id);
    while (first && std::chrono::steady_clock::now() < until) {
      const std::optional<RunMark> now = run_progress_mark(service, id);
      // Stops at the first news: the run left the table, there is output past the caller's offset,
      // or its end, cells, state or reason changed.
      if (!now || now->end > *after || now->end != first->end || now->cells != first->cells ||
          now->state != first->state || now->why != first->why)
        break;
      std::this_thread::sleep_for(kFollowPoll);
    }
  }
  // 3.-4.
  HX_ASSIGN(auto found, load_run(service, id));
  if (!found) return fail("no run {}", id);
  const OnDemandRun& run = found->first;
  const std::string& log = found->second;
  std::string part;
  uint64_t next = run.log_cut + log.size();
  bool short_of_end = false;  // the window stopped before the log's end
  if (!after) {
    // Without an offset the caller gets the tail: 0 lines becomes 1, and 5000 becomes 2000.
    part = last_lines(log, std::clamp<uint64_t>(lines, 1, 2000));
  } else {
    // Turns the caller's offset into a place in the kept log. With 1000 bytes cut and 500 kept,
    // 1200 starts at 200, 900 falls in the cut part and starts at 0, and 2000 starts at 500, which
    // gives an empty page. The loops around the page's ends move off UTF-8 continuation bytes so
    // that no character is split.
    size_t start = *after < run.log_cut ? 0 : static_cast<size_t>(std::min<uint64_t>(*after - run.log_cut, log.size()));
    while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
    size_t end = std::min(log.size(), start + kPageBytes);
    while (end > start && end < log.size() && (static_cast<unsigned char>(log[end]) & 0xC0) == 0x80) --end;
    part = log.substr(start, end - start);
    next = run.log_cut + end;
    short_of_end = end < log.size();
  }
  json out = json::object();
  out["run"] = run_summary_json(run);
  out["done"] = run_state_ended(run.state);
  out["cells"] = run.cells;
  // A run may print any bytes, but a JSON string has to be valid UTF-8. `next` counts the raw
  // bytes, so callers should continue from it and not from the length of this text.
  out["log"] = base::utf8_lossy(part);
  out["next"] = next;
  // True when the page ended before the log did, so more can be read from `next` straight away.
  out["cut"] = short_of_end;
  return out;
}

Result<json> cancel_run(TenantService& service, std::string_view id, std::string_view by) {
  HX_TRY(check_run_id(id));
  std::optional<OnDemandRun> live;
  bool claimed = false;
  {
    auto table = service.asked_runs.lock();
    if (auto it = table->find(std::string(id)); it != table->end()) {
      live = it->second.run;
      claimed = it->second.claimed;
      // The first name is kept if several people cancel. It is set under the same lock that reads
      // `claimed`, so the starting code can see it when it looks again.
      if (claimed && !it->second.cancel_requested_by) it->second.cancel_requested_by = std::string(by);
    }
  }
  if (!live) {
    HX_ASSIGN(std::optional<OnDemandRun> stored, read_run(service.tenant_store(), id));
    if (!stored) return fail("no run {}", id);
    return fail("run {} has ended ({})", id, stored->state);
  }
  json out = json::object();
  out["id"] = std::string(id);
  if (!claimed) {
    finish_run(service, id, "cancelled", std::nullopt, fmt::format("cancelled by {} before it started", by));
    out["was"] = "queued";
    out["stops"] = "now: it never starts";
    return out;
  }
  (void)cancel_run_job(service, live->repo, live->id, by);
  // Said of any claimed run, including one whose job is still being set up and whose state is
  // still queued.
  out["was"] = "running";
  out["stops"] = fmt::format("now: its process group is stopped (TERM, then KILL after {} s)", kStopGraceSecs);
  return out;
}

Result<json> list_runs(TenantService& service, const std::optional<std::string>& repo,
                       const std::optional<std::string>& state, uint64_t limit) {
  HX_ASSIGN(std::vector<OnDemandRun> stored, list_stored_runs(service.tenant_store()));
  std::map<std::string, OnDemandRun> by_id;
  for (OnDemandRun& r : stored) {
    std::string id = r.id;
    // The id is copied before the move, which would otherwise empty the key along with the run.
    by_id.insert_or_assign(std::move(id), std::move(r));
  }
  {
    auto table = service.asked_runs.lock();
    // Live entries replace stored ones of the same id, as their state, reason and cells can be
    // ahead of the last save.
    for (const auto& [id, e] : *table) by_id.insert_or_assign(id, e.run);
  }
  json out = json::array();
  // Walks the ids backwards for newest first. The limit counts runs that passed the filters, so
  // with a limit of 5 a filter still yields 5 if that many match; a limit of 0 gives an empty
  // list.
  for (auto it = by_id.rbegin(); it != by_id.rend() && out.size() < limit; ++it) {
    if (repo && it->second.repo != *repo) continue;
    if (state && it->second.state != *state) continue;
    out.push_back(run_summary_json(it->second));
  }
  return out;
}

}  // namespace halvorix::daemon
