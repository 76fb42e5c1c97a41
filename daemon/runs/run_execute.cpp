/*
 * Runs an asked-for run's steps on one machine and reports on them as it goes. The way through
 * execute_run is fixed: refresh the repo folder, size the need, take a slot, isolate the tenant,
 * make disk room, check out the commit, install the pinned tools, then run the steps in order.
 * Until the disk has room, trouble that may pass comes back as a core::Waiting error; after that,
 * failed steps end in a RunOutcome and other trouble in an error. Step output goes through
 * MarkerFilter and then utf8_chunks, whose state lives for one step.
 */
#include "daemon/runs/run_execute.hpp"
#include "daemon/service/judging/check_figures.hpp"
#include "daemon/service/judging/judging_routines.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "core/run_usage.hpp"
#include "core/text_helpers.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/pinned_tools.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "exec/chooser.hpp"
#include "exec/closed_paths.hpp"
#include "exec/phase_marker.hpp"
#include "exec/run_endings.hpp"
#include "exec/tenant_rooms.hpp"
#include "exec/workspace_prep.hpp"
#include "store/series.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_run_execute {

using Clock = std::chrono::steady_clock;

// A wait travels as an error that carries core::Waiting, so a caller can tell it from a failure by
// its payload.
core::Waiting waiting(std::string why, std::vector<std::string> causes = {}) {
  core::Waiting w;
  w.why = why;
  w.shown = std::move(why);
  for (std::string& c : causes) w.causes.push_back(core::Waiting::Cause{std::move(c), {}});
  return w;
}

std::unexpected<Error> cancelled(const seam::Cancel& cancel) {
  return core::fail_with(core::Cancelled{cancel.reason().value_or("cancelled")});
}

// The backend that took the run, with its slot and the pick's reason.
struct Picked {
  std::string name;
  config::Backend entry;
  std::shared_ptr<exec::ComputeBackend> backend;
  exec::Lease lease;
  std::string reason;
  std::optional<core::Placement> placed;
};

// Hands the slot back on each way out of execute_run, early returns included. It must stay a
// single object: a copy would release the same lease again.
struct GiveBack {
  std::shared_ptr<exec::ComputeBackend> backend;
  exec::Lease lease;
  ~GiveBack() {
    if (backend) backend->release(lease);
  }
};

// A step's expected time; none when nothing is recorded.
std::optional<double> expected_secs(const RunContext& ctx, const OnDemandRun& run, std::string_view step) {
  return store::median_recent_duration(ctx.store, hashed_run_key(run.repo, run.to, step));
}

// What the run asks of a machine, from what its steps were measured to use
// under their run keys (the check jobs of the same target record them
// there): the largest disk and memory of any step, else the repo's peaks
// when no step has a record, and the longest expected time.
exec::JobNeed run_need(const RunContext& ctx, const OnDemandRun& run) {
  exec::JobNeed need;
  std::vector<EstimatedCheck> steps;
  for (const RunStep& s : run.steps) {
    steps.push_back(EstimatedCheck{s.name, hashed_run_key(run.repo, run.to, s.name)});
    if (auto secs = store::median_recent_duration(ctx.store, steps.back().run_key)) need.secs = std::max(need.secs, *secs);
  }
  const std::optional<uint64_t> disk = peak_disk(ctx.store, steps, std::nullopt);
  const std::optional<uint64_t> memory = peak_memory(ctx.store, steps, std::nullopt);
  const std::string repo_key = repo_file_key(run.repo);
  // Disk and memory fall back apart from each other, so one may come from the steps and the other
  // from the repo's peak. With no record at all the need is 0.
  need.disk = disk ? *disk : store::disk_repo_peak(ctx.store, repo_key).value_or(0);
  need.memory = memory ? *memory : store::memory_repo_peak(ctx.store, repo_key).value_or(0);
  return need;
}

Result<Picked> pick_backend(const OnDemandRun& run, RunContext& ctx, const exec::JobNeed& need) {
  const std::string job = fmt::format("run-{}", run.id);
  if (run.hint) {
    // A hint is binding: the first backend it matches, by configured name or by profile name,
    // gives the answer. If that one is busy the run waits rather than going to another.
    for (const auto& [name, in_force] : ctx.backends) {
      std::shared_ptr<exec::ComputeBackend> b = exec::open_backend(name, in_force.backend);
      if (!b || (b->profile().name != *run.hint && name != *run.hint)) continue;
      auto lease = b->acquire_with(ctx.tenant, job, need);
      if (!lease) {
        // An error with a text form is taken as a busy machine and becomes a wait; any other ends
        // the run.
        if (auto text = exec::error_as_text(lease.error()))
          return core::fail_with(waiting(fmt::format("{} is busy now; it waits", backend_label(name, &in_force.backend)),
                                         {*text}));
        return fail(std::move(lease.error()));
      }
      core::Placement placed;
      placed.picked = name;
      placed.because = std::string(kNamedForThisRun);
      return Picked{name, in_force.backend, std::move(b), std::move(*lease), std::string(kNamedForThisRun), placed};
    }
    return fail("backend `{}` is not configured, enabled and allowed for {}", *run.hint, run.repo);
  }
  // The run records place by what each backend was seen to take to start.
  std::vector<std::string> names;
  // `names` and `opened` share their indexes, which the search after the choice relies on.
  // `opened` also owns the objects that `handles` only points to, so it must outlive the call to
  // choose_backend.
  std::vector<std::shared_ptr<exec::ComputeBackend>> opened;
  for (auto& [name, b] : backend_objects_learned(ctx.backends, ctx.store)) {
    names.push_back(name);
    opened.push_back(std::move(b));
  }
  std::vector<exec::ComputeBackend*> handles;
  for (auto& b : opened) handles.push_back(b.get());
  exec::ChoiceRequest request;
  request.demand = need;
  request.budget_left = ctx.budget_left;
  request.tenant = ctx.tenant;
  request.repo = run.repo;
  request.change = fmt::format("run {}", run.id);
  for (const RunStep& s : run.steps) request.check += (request.check.empty() ? "" : ",") + s.name;
  exec::PlacementPolicy policy;
  policy.budget_left = ctx.budget_left;
  exec::ChoiceOutcome chosen = exec::choose_backend(handles, request, policy, exec::ChoiceContext{ctx.tenant, job});
  if (auto* failed = std::get_if<exec::ChoiceFailed>(&chosen)) return fail(std::move(failed->error));
  if (auto* wait = std::get_if<exec::ChoiceWait>(&chosen))
    return core::fail_with(waiting(std::string(kAllBackendsBusy),
                                   wait->reasons.empty() ? std::vector<std::string>{wait->text} : wait->reasons));
  auto& choice = std::get<exec::BackendChoice>(chosen);
  for (size_t i = 0; i < opened.size(); ++i) {
    if (opened[i]->profile().name != choice.backend && names[i] != choice.backend) continue;
    core::Placement placed;
    placed.picked = names[i];
    placed.because = choice.why;
    return Picked{names[i], ctx.backends.at(names[i]).backend, opened[i], choice.lease, choice.why, placed};
  }
  // The slot was given: hand it back before saying so.
  return fail("no backend `{}`", choice.backend);
}

// A step's output as the sink is given it: whole lines, less the runner's
// own marker lines (the phase marker and the resource line), which never
// reach the run's log. The last line waits for its end.
class MarkerFilter {
 public:
  // The bytes that may be shown now.
  std::string push(std::string_view bytes) {
    // A marker may be split between two chunks, so only complete lines are looked at: after `a\nb`
    // the caller gets `a` with its newline, and `b` stays held.
    held_.append(bytes);
    std::string out;
    size_t from = 0;
    for (size_t nl; (nl = held_.find('\n', from)) != std::string::npos; from = nl + 1)
      out += shown(std::string_view(held_).substr(from, nl + 1 - from));
    held_.erase(0, from);
    return out;
  }
  // What is still held, at the step's end.
  std::string finish() { return shown(std::exchange(held_, std::string())); }
  // Whether the command itself started: the phase marker came.
  bool started() const { return started_; }

 private:
  static constexpr std::string_view kResMarker = "halvorix-res: ";
  std::string shown(std::string_view line) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The resource marker counts anywhere in the line, the phase marker only at its end. In both
    // cases the text before the marker is kept, without the line's newline: output `ok` that was
    // left without a newline just before a marker still shows as `ok`.
    if (const size_t res = text.find(kResMarker); res != std::string_view::npos) return std::string(text.substr(0, res));
    if (text.ends_with(exec::kPhaseMarker)) {
      started_ = true;
      return std::string(text.substr(0, text.size() - exec::kPhaseMarker.size()));
    }
    return std::string(line);
  }
  // The bytes after the last newline. Output that ends without one shows only at finish().
  std::string held_;
  bool started_ = false;
};

// The seconds as a whole number, rounded up.
uint64_t whole_secs(double secs) { return secs <= 0 ? 0 : static_cast<uint64_t>(std::ceil(secs)); }

}  // namespace detail_run_execute

// Gives out valid UTF-8 and keeps a character cut by the chunk's end in `carry`. With `caf` and
// the byte C3 it returns `caf` and holds C3; when A9 and a newline follow, it returns `é` and the
// newline. Between calls `carry` holds at most three bytes, the most that a cut four-byte
// character can have.
std::string utf8_chunks(std::string& carry, std::string_view chunk) {
  carry.append(chunk);
  if (base::utf8_valid(carry)) return std::exchange(carry, std::string());
  size_t at = 0;
  while (at < carry.size()) {
    const base::Utf8Char c = base::utf8_decode_at(carry, at);
    if (!c.ok) break;
    at += c.len;
  }
  const base::Utf8Char bad = base::utf8_decode_at(carry, at);
  // Cut short at the end: the rest comes with the next chunk.
  if (at + bad.len == carry.size() && carry.size() - at <= 3 &&
      (static_cast<unsigned char>(carry[at]) & 0xC0) == 0xC0) {
    std::string out = carry.substr(0, at);
    carry.erase(0, at);
    return out;
  }
  // More input cannot mend these bytes; replacing them now keeps one bad byte from holding back
  // all later output.
  std::string out = base::utf8_lossy(carry);
  carry.clear();
  return out;
}

Result<RunOutcome> execute_run(const OnDemandRun& run, RunContext& ctx, const RunSink& sink) {
  using namespace detail_run_execute;
  const seam::Cancel cancel = ctx.job ? ctx.job->cancel_flag() : ctx.cancel;
  // The repo folder, with the uploaded tree's ref.
  HX_TRY(zazo::run_git(ctx.repo_dir, {"fetch", "-q", "--prune", "origin"}));
  if (run.uploaded) {
    const std::string ref = fmt::format("refs/halvorix/run/{}", run.id);
    HX_TRY(zazo::run_git(ctx.repo_dir, {"fetch", "-q", "origin", fmt::format("+{0}:{0}", ref)}));
  }
  // No machine at all: it waits.
  if (ctx.backends.empty()) return core::fail_with(waiting(std::string(exec::kNoMachineText)));
  // What it asks of a machine.
  const exec::JobNeed need = run_need(ctx, run);
  // The backend.
  HX_ASSIGN(Picked picked, pick_backend(run, ctx, need));
  // Must follow the pick directly: until this object exists, an early return would keep the slot
  // taken.
  GiveBack give_back{picked.backend, picked.lease};
  LeaseHold held(picked.lease.id);
  const std::string label = backend_label(picked.name, &picked.entry);
  if (picked.name.starts_with(kOwnComputePrefix) && ctx.own_compute_is_fair)
    exec::save_fair_usage(exec::fair_note_usage(ctx.fair_key, picked.name));
  if (ctx.job) ctx.job->note_runs_on(picked.name, picked.lease.id);
  // The tenant's rooms on the machine.
  using config::Kind;
  if (picked.entry.kind == Kind::local || picked.entry.kind == Kind::host) {
    const std::optional<uint32_t> own_uid =
        picked.entry.kind == Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    auto rooms = exec::rooms_with_closed_paths(picked.name, picked.entry, ctx.roster, [&](std::vector<std::string> list) {
      return exec::make_tenant_rooms(picked.name, picked.entry, list, std::nullopt,
                                     exec::lease_room_runner(*picked.backend, picked.lease, ctx.tenant), own_uid);
    });
    if (!rooms) {
      // An Isolation error goes on as it is; anything else that kept the rooms from being made is
      // a wait. Either way no step runs without its rooms.
      if (rooms.error().payload_as<core::Isolation>()) return fail(std::move(rooms.error()));
      return core::fail_with(waiting(
          fmt::format("isolation: {} cannot run its checks in isolation now; it waits (the operator is told)", label),
          {rooms.error().to_string()}));
    }
  }
  // Cancelled meanwhile.
  if (cancel.is_cancelled()) return cancelled(cancel);
  // Room on its disk.
  {
    exec::PruneRequest ask;
    ask.entry = picked.entry;
    ask.need_bytes = need.disk;
    ask.work_dir = picked.lease.dir;
    // A report means that room is still being made: the run gives its slot back through GiveBack
    // and waits.
    HX_ASSIGN(std::optional<exec::PruneReport> report, picked.backend->prune_disk(ask));
    if (report)
      return core::fail_with(
          waiting(fmt::format("{}: making room for it", label), {core::joined(report->lines, "; ")}));
  }
  // Picked: the clock starts.
  const std::string picked_line = fmt::format("picked: {}, because: {}", picked.name, picked.reason);
  sink(RunSinkTag::backend, picked.name);
  sink(RunSinkTag::line, picked_line);
  sink(RunSinkTag::log, fmt::format("halvorix: {}\n", picked_line));
  // Starts only here, so time spent waiting for a machine, its rooms or its disk does not count
  // against `run.timeout`.
  const Clock::time_point start = Clock::now();
  const auto left = [&]() -> uint64_t {
    const auto spent = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    // Spent time is in whole seconds, rounded down: with a 600 s limit, 12.9 s in leaves 588. The
    // comparison comes first because the unsigned subtraction would wrap past zero.
    return spent >= run.timeout ? 0 : run.timeout - spent;
  };
  // The workspace at the commit, fetched from the repo folder.
  HX_TRY(zazo::run_git(ctx.repo_dir, {"update-ref", fmt::format("refs/halvorix/c/{}", run.sha), run.sha}));
  // The common part of the requests below. The installs and the steps copy it and add their own
  // script, environment and limit.
  exec::RunRequest place;
  place.name = picked.lease.id;
  place.tenant = ctx.tenant;
  place.dir = picked.lease.dir;
  place.cleanup_label = "run";
  // A joined host cannot read this host's folder: the commit is handed to
  // its work dir first, and its checkout fetches there.
  std::string source = ctx.repo_dir.string();
  if (picked.entry.kind == Kind::host) {
    HX_ASSIGN(std::optional<std::string> handed, picked.backend->prepare_clone(place, source, {run.sha}));
    if (handed) source = *handed;
  }
  HX_TRY(exec::prepare_workspace(*picked.backend, place, exec::WorkspaceSpec{run.sha, run.sha, run.sha, {}, "", {}, false},
                                 source, std::max<uint64_t>(left(), 1)));
  // The steps' environment.
  exec::EnvPairs env(run.env.begin(), run.env.end());
  // Replaces a value instead of adding a second entry, and is used after `run.env` is copied, so
  // the HALVORIX values set here win over any the run brought.
  const auto set = [&env](std::string name, std::string value) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    env.emplace_back(std::move(name), std::move(value));
  };
  set("HALVORIX", "true");
  set("HALVORIX_REPO", run.repo);
  set("HALVORIX_REF", run.ref);
  set("HALVORIX_HEAD", run.sha);
  set("HALVORIX_RUN", run.id);
  // The target resolves; the tools the backend keeps for its checks
  // are installed for the pins the run's tree holds, and each step's
  // script begins by handing their places to it. A pin that asks for the
  // forge's login downloads without it: a run carries no forge login.
  HX_TRY(zazo::resolve_name(ctx.repo_dir, run.to));
  // Runs one install script in the same place as the steps, with `extra` winning over the run's
  // environment. Its output goes to no sink, and its time comes off the run's limit. The limit
  // passed is at least 1 s, even with no time left.
  const ToolScriptRun install = [&](std::string_view script,
                                    const std::map<std::string, std::string>& extra) -> Result<exec::RunResult> {
    exec::RunRequest req = place;
    req.script = std::string(script);
    req.env = env;
    for (const auto& [k, v] : extra) {
      std::erase_if(req.env, [&](const auto& kv) { return kv.first == k; });
      req.env.emplace_back(k, v);
    }
    req.limit_secs = std::max<uint64_t>(left(), 1);
    return picked.backend->run_with_sink(req, cancel, exec::OutputSink{});
  };
  HX_ASSIGN(const std::string tools_text,
            provide_pinned_tools(install, picked.name, picked.entry, ctx.repo_dir, run.sha,
                                 [&](std::string_view line) { sink(RunSinkTag::line, line); }));

  // The steps, in order.
  const exec::BackendProfile profile = picked.backend->profile();
  const std::string config_digest = base::sha256_hex(base::to_json(run.steps));
  // Holds blocked and unstarted steps too, so blocking passes on: if `build` fails, `test` needs
  // `build` and `deploy` needs `test`, then `deploy` is blocked as well. Only earlier steps are in
  // it, so the order of `run.steps` matters.
  std::vector<std::string> failed;
  std::optional<std::string> summary;
  std::optional<int32_t> first_exit;
  bool any_note = false;
  for (const RunStep& step : run.steps) {
    if (cancel.is_cancelled()) return cancelled(cancel);
    if (std::any_of(step.needs.begin(), step.needs.end(),
                    [&](const std::string& n) { return std::find(failed.begin(), failed.end(), n) != failed.end(); })) {
      sink(RunSinkTag::line, fmt::format("- {}: blocked", step.name));
      // No summary is set here: whatever blocked this step, directly or through others, has set it
      // already.
      failed.push_back(step.name);
      continue;
    }
    const uint64_t time_left = left();
    if (time_left == 0) {
      sink(RunSinkTag::line, fmt::format("✗ {}: not started (the run's {}s time limit passed)", step.name, run.timeout));
      failed.push_back(step.name);
      if (!summary) {
        summary = fmt::format("the run's {}s time limit passed", run.timeout);
        first_exit.reset();
      }
      continue;
    }
    const std::string check_name = fmt::format("run {} {}", run.id, step.name);
    const std::optional<double> expected = expected_secs(ctx, run, step.name);
    if (ctx.job) {
      JobCheck check;
      check.name = check_name;
      check.served_key = check_name;
      check.check_key = check_name;
      check.backend = picked.name;
      check.expected_secs = expected;
      check.limit = time_left;
      check.began = std::chrono::system_clock::now();
      check.began_secs = core::now_unix_secs();
      HX_TRY(ctx.job->begin_check(std::move(check)));
    }
    sink(RunSinkTag::line, fmt::format("… {}: running on {}", step.name, label));
    sink(RunSinkTag::log, fmt::format("== {}\n", step.name));
    exec::RunRequest req = place;
    req.script = tools_text + step.run;
    req.env = env;
    req.limit_secs = time_left;
    // One lock covers both `markers` and `carry`, since each chunk changes both and may arrive on
    // another thread. The order counts too: marker lines are cut out as bytes before the text is
    // made valid.
    std::mutex carry_lock;
    std::string carry;
    MarkerFilter markers;
    const exec::OutputSink output = [&](std::string_view chunk) {
      std::lock_guard<std::mutex> hold(carry_lock);
      std::string text = utf8_chunks(carry, markers.push(chunk));
      if (!text.empty()) sink(RunSinkTag::log, text);
    };
    const uint64_t started = core::now_unix_secs();
    Result<exec::RunResult> ran = picked.backend->run_with_sink(req, cancel, output);
    {
      std::lock_guard<std::mutex> hold(carry_lock);
      // The filter's held line goes first, then what is left in `carry`: no further chunk can
      // complete a cut character, so it is replaced.
      std::string rest = utf8_chunks(carry, markers.finish());
      rest += base::utf8_lossy(std::exchange(carry, std::string()));
      if (!rest.empty()) sink(RunSinkTag::log, rest);
    }
    // Ends the check before the result is looked at, so a step that could not be run is closed as
    // well.
    if (ctx.job) ctx.job->end_check(check_name);
    // The step's end: its code (none when it was stopped), its output.
    exec::RunResult result;
    std::optional<std::string> note;
    if (ran) {
      result = std::move(*ran);
      exec::settle_phase(result);
    }
    const std::optional<int32_t> code = ran && result.exited ? std::optional<int32_t>(result.code) : std::nullopt;
    // An empty optional is unequal to 0, so a step with no exit code counts as failed here and in
    // the tests below.
    if (code != 0) {
      // A note marks trouble of the machine rather than of the command. An exit without the phase
      // marker gets one, while a step that was stopped and not classified gets none and is
      // reported as stopped at its limit.
      if (ran)
        note = exec::classify_run_failure(result.exited, result.code, result.output, result.disk_full,
                                          result.oom_killed);
      // No phase marker: the command never started.
      if (!note && (!ran || (result.exited && !markers.started()))) note = "failed before its command started";
    }
    const uint64_t secs = whole_secs(result.elapsed_secs);
    // The step's usage.
    core::JobMeterContext meter;
    meter.tenant = ctx.store.tenant;
    meter.repo = run.repo;
    meter.move = fmt::format("run {}", run.id);
    meter.check = step.name;
    meter_backend(meter, picked.name, profile);
    meter.engine = core::engine_stamp();
    meter.config = config_digest;
    meter.started = started;
    meter.placed = picked.placed;
    meter.picker = picked.reason;
    core::RunFacts facts;
    facts.seconds = static_cast<double>(secs);
    if (result.machine_job) facts.job = usage_job_of(*result.machine_job);
    // A step with a note is recorded as an error and as infra waste; a plain non-zero exit or an
    // unexplained stop is red.
    const core::RunOutcome outcome =
        code == 0 ? core::RunOutcome::green : note ? core::RunOutcome::error : core::RunOutcome::red;
    core::Record record = core::usage_record_of_run(
        meter, facts, outcome, note ? std::optional<core::Waste>(core::Waste::infra) : std::nullopt, false,
        core::life_with_undecided(core::new_life(core::Stop::completed, ""),
                                  picked.reason == core::kNamedForThisChange ? "named" : "no_brain"));
    record.source = "run";
    record.caches.clear();
    // Written before the cancel test below, so a step stopped by a cancel still leaves its usage.
    HX_TRY(core::append_usage_record(ctx.store, record));
    // Its lines.
    if (!result.output.empty() && result.output.back() != '\n') sink(RunSinkTag::log, "\n");
    sink(RunSinkTag::log, fmt::format("== {} ({}s, exit {})\n", step.name, secs,
                                      code ? std::to_string(*code) : std::string("killed")));
    std::string suffix;
    if (code != 0) {
      if (note) suffix = fmt::format(", {} on {}", *note, label);
      else if (!code) suffix = ", stopped at its time limit";
      else suffix = fmt::format(", exit {}", *code);
    }
    sink(RunSinkTag::line, fmt::format("{} {} ({}s{})", code == 0 ? "✓" : "✗", step.name, secs, suffix));
    sink(RunSinkTag::step_end, "");
    if (cancel.is_cancelled()) return cancelled(cancel);
    if (code != 0) {
      failed.push_back(step.name);
      if (!summary) {
        if (note) summary = fmt::format("{}: {} on {}", step.name, *note, label);
        else if (!code) summary = fmt::format("{} was stopped at its time limit", step.name);
        else summary = fmt::format("{} exited {}", step.name, *code);
        first_exit = code;
      }
      if (note) any_note = true;
    }
  }
  // The outcome: the first failure's, red or, with an infrastructure note, error.
  if (failed.empty()) return RunOutcome{"", 0, "green"};
  // Summary and exit code are the first failure's, but a note on any failed step makes the whole
  // run an error: when `a` exits 1 and `b` then fails with a note, the result is `a exited 1`, 1
  // and `error`.
  return RunOutcome{summary.value_or(""), first_exit, any_note ? "error" : "red"};
}

}  // namespace halvorix::daemon
