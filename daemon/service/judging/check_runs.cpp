#include "daemon/service/judging/check_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/core.h>

#include "config/branch_file.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "core/work_item.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/check_run_order.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_placement.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/unit_set.hpp"
#include "exec/closed_paths.hpp"
#include "exec/chooser.hpp"
#include "exec/lanes_script.hpp"
#include "exec/placement.hpp"
#include "exec/shell_quote.hpp"
#include "store/series.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_check_runs {

using exec::shell_quote;

core::Waiting waiting(std::string text) { return core::Waiting{text, text, {}}; }

std::vector<uint64_t> indices_of(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  std::vector<uint64_t> out;
  for (const std::string& n : names) {
    auto it = std::find(order.begin(), order.end(), n);
    if (it != order.end()) out.push_back(static_cast<uint64_t>(it - order.begin()));
  }
  return out;
}

// The last lines of a failed check's output, for its note.
std::string tail_of(std::string_view output) {
  std::string_view t = output;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  const size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// The environment of a check: the branch file's `env` with the judging's
// own variables laid over it.
exec::EnvPairs road_environment(const config::BranchFile& file, const std::string& repo, const std::string& from,
                                 const std::string& head, const std::string& to_sha, const std::string& commit,
                                 const std::string& event) {
  exec::EnvPairs env;
  for (const auto& [k, v] : file.env) env.emplace_back(k, v);
  const std::vector<std::pair<std::string, std::string>> own{
      {"HALVORIX", "true"},      {"HALVORIX_REPO", repo},     {"HALVORIX_FROM", from},
      {"HALVORIX_TO", file.to},  {"HALVORIX_HEAD", head},     {"HALVORIX_TO_SHA", to_sha},
      {"HALVORIX_COMMIT", commit}, {"HALVORIX_EVENT", event}};
  for (const auto& [k, v] : own) {
    std::erase_if(env, [&](const auto& e) { return e.first == k; });
    env.emplace_back(k, v);
  }
  return env;
}

// The body of a unit that runs its checks as one lanes job: one result per
// check, or, when the run as a whole failed, that failure for each.
UnitResults run_lanes_unit(exec::ComputeBackend& backend, const exec::RunRequest& run,
                           const std::vector<std::string>& order, const seam::Cancel& flag,
                           const std::string& backend_name, const std::string& from) {
  UnitResults out;
  auto every = [&](const Error& e) {
    for (const std::string& n : order) out.insert_or_assign(n, Result<UnitCheckResult>(std::unexpected(e)));
    return out;
  };
  auto ran = backend.run_check(run, flag, exec::OutputSink{}, exec::CheckContext{});
  if (auto reason = flag.reason()) return every(core::error_from(core::Cancelled{*reason}));
  if (!ran) return every(core::error_from(waiting(fmt::format("{}: {}", backend_name, ran.error().to_string()))));
  const exec::RunResult& result = *ran;
  if (result.infra || (result.exited && result.code == 97)) {
    std::string why = "the machine failed the run";
    for (std::string_view line : core::output_lines(result.output, true))
      if (auto at = line.find("halvorix: infra: "); at != std::string_view::npos) why = std::string(line.substr(at + 17));
    return every(core::error_from(waiting(fmt::format("infra: {} on {}: {}; it runs again", from, backend_name, why))));
  }
  const exec::LanesRun lanes_run = exec::parse_lanes_output(result.output, order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    UnitCheckResult r;
    const exec::LaneOutcome& outcome = lanes_run.steps[i];
    if (const auto* end = std::get_if<exec::LaneEnd>(&outcome)) {
      r.code = end->rc;
      r.output = end->output;
      r.secs = end->secs;
      r.over = end->over;
    } else if (std::holds_alternative<exec::LaneSkipped>(outcome)) {
      r.skipped = true;
    }
    out.insert_or_assign(order[i], std::move(r));
  }
  return out;
}

// Makes sure the job's working clone holds the judged commit under its pin:
// a commit made after the clone was fetched is pinned in the mirror and
// fetched again.
Status commit_in_clone(const std::filesystem::path& mirror, const std::filesystem::path& clone,
                       const std::string& commit) {
  const std::string pin = fmt::format("refs/halvorix/b/{}", commit);
  HX_ASSIGN(zazo::GitOutcome has, zazo::hardened_git_command(clone, {"rev-parse", "-q", "--verify", pin}));
  if (has.ok) return ok();
  HX_TRY(zazo::hardened_git_text(mirror, {"update-ref", pin, commit}));
  HX_TRY(zazo::hardened_git_text(clone, {"fetch", "-q", "origin", fmt::format("+{}:{}", pin, pin)}));
  return ok();
}

// Releases the lease and removes the run's folder however the run ends.
struct RunHold {
  exec::ComputeBackend* backend = nullptr;
  exec::Lease lease;
  std::filesystem::path home;
  std::string entry_id;
  ~RunHold() {
    if (backend) backend->release(lease);
    if (!entry_id.empty()) remove_job_run_dir(home, entry_id);
  }
};

struct InFlight {
  const JobHandle* handle = nullptr;
  std::vector<std::string> names;
  ~InFlight() {
    if (handle)
      for (const std::string& n : names) handle->end_check(n);
  }
};

}  // namespace detail_check_runs

std::string checkout_script(std::string_view source, std::string_view commit, std::string_view body) {
  using detail_check_runs::shell_quote;
  const std::string src = shell_quote(source);
  const std::string ref = shell_quote(fmt::format("+refs/halvorix/b/{}:refs/halvorix/judged", commit));
  const std::string c = shell_quote(commit);
  std::string s;
  s += "[ -d .git ] || git init -q . || { echo 'halvorix: infra: the work dir could not be made a git "
       "repository'; exit 97; }\n";
  s += fmt::format("git fetch -q --no-tags {} {} || {{ echo 'halvorix: infra: the commit to judge could not be "
                   "fetched'; exit 97; }}\n",
                   src, ref);
  s += fmt::format("git -c advice.detachedHead=false checkout -q --force --detach {} || {{ echo 'halvorix: infra: the "
                   "commit to judge could not be checked out'; exit 97; }}\n",
                   c);
  s += "git clean -q -f -f -d -x >/dev/null 2>&1\n";
  s += body;
  return s;
}

MoveJudge check_run_judge(std::weak_ptr<TenantService> weak) {
  return [weak](const JudgedMove& m, const JudgeResources& r, const EarlyRedHook*,
                const LogSink& sink) -> Result<Judgement> {
    using namespace detail_check_runs;
    ServiceHandle service = weak.lock();
    if (!service) return fail("the tenant's service has stopped");
    const JobHandle* handle = r.job.get();
    NoteSink notes;
    notes.inner = [&sink](std::string_view line) {
      if (sink) sink(line);
    };
    auto note = [&](std::string_view line) { note_line(notes, line); };

    // 1. Backends.
    if (r.backends.empty())
      return core::fail_with(core::Waiting{std::string(exec::kNoMachineText), std::string(exec::kNoMachineText), {}});
    HX_ASSIGN(std::optional<Repo> found, find_repo(service->tenant_store(), m.repo));
    if (!found) return core::fail_with(core::Cancelled{fmt::format("{} is no longer registered", m.repo)});
    const Repo& repo = *found;
    const std::filesystem::path mirror = repo_mirror_path(*service, repo.repo);

    // 2. The job's clone takes what its origin (the mirror) has now.
    if (auto remote = zazo::hardened_git_command(m.git_dir, {"remote"}); remote && remote->ok && !remote->text.empty())
      HX_TRY(zazo::hardened_git_text(m.git_dir, {"fetch", "-q", "--prune", "origin"}, r.git_env));

    // 3. The judged commit and the rules in force.
    JudgedCommitInput in;
    in.mirror = mirror;
    in.repo = repo.repo;
    in.from = m.from;
    in.governing = repo.config == ConfigSource::branch ? repo.config_branch : m.to;
    // The repo's default branch: the one its mirror's HEAD names.
    in.default_branch = mirror_head_branch(*service, repo, mirror);
    if (in.default_branch.empty()) in.default_branch = repo.targets.empty() ? m.to : repo.targets.front();
    in.rules_branch = m.branch_file_branch;
    in.head = m.head;
    in.to_sha = m.to_sha;
    in.only = m.only;
    in.identity_name = m.identity_name;
    in.identity_email = m.identity_email;
    HX_ASSIGN(auto settled, settle_judged_commit(*service, in, notes));
    if (auto* early = std::get_if<Judgement>(&settled)) return std::move(*early);
    JudgedCommit& jc = std::get<JudgedCommit>(settled);
    config::BranchFile& file = jc.rules.file;
    const std::string& head = jc.head;
    const std::string& commit = jc.commit;
    const uint64_t deadline = jc.deadline_secs;
    Judgement j = std::move(jc.judgement);

    // The checks by needs and speed, each under its learned limit.
    const seam::TenantStore store = service->tenant_store();
    CheckRunOrderInputs order_in{repo.repo, m.only, deadline, false, false};
    if (!m.only && tree_has_file(mirror, commit, "Cargo.toml")) {
      order_in.has_cargo_toml = true;
      order_in.has_cargo_lock = tree_has_file(mirror, commit, "Cargo.lock");
    }
    HX_ASSIGN(CheckRunOrder run_order, check_run_order(file, store, order_in));
    const std::vector<std::string>& order = run_order.names;
    for (const std::string& line : run_order.lines) note(line);
    const std::map<std::string, LearnedLimit>& limits = run_order.limits;
    const uint64_t limits_total = run_order.limits_total;
    auto later = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    // Every check but those the only-check filter keeps is not affected.
    for (const auto& [name, check] : file.checks)
      if (std::find(order.begin(), order.end(), name) == order.end())
        j.checks.push_back(JudgeCheck{name, CheckState::not_affected, {}});
    if (order.empty()) {
      j.commit = commit;
      j.green = true;
      note("~ no checks to run");
      note("GREEN");
      return j;
    }

    // 4. Placement.
    exec::RunShape shape;
    shape.deadline = static_cast<double>(deadline);
    shape.now = core::now_unix_secs();
    for (const std::string& name : order) {
      exec::RunCheck rc;
      rc.name = name;
      rc.expected_secs = store::median_recent_duration(store, hashed_run_key(repo.repo, file.to, name))
                             .value_or(static_cast<double>(kUnknownCheckSecs));
      shape.checks.push_back(std::move(rc));
    }
    const uint64_t run_id = handle ? handle->run_id() : 0;
    PlacementInput place;
    place.backends = &r.backends;
    place.tenant = service->tenant;
    place.repo = repo.repo;
    place.job_label = repo_file_key(repo.repo);
    place.shape = shape;
    place.request.tenant = service->tenant;
    place.request.repo = repo.repo;
    place.request.change = m.from;
    for (const std::string& n : order) place.request.check += (place.request.check.empty() ? "" : ",") + n;
    place.request.demand = exec::run_demand(shape, place.policy);
    for (const std::string& n : order)
      if (!file.checks.at(n).outputs.empty()) place.declares_outputs = true;
    place.store = store;
    place.under_target_rules = jc.under_target_rules;
    place.target = file.to;
    place.closed_paths = [&service]() { return exec::closed_paths(service->home, service->store, service->tenant); };
    note_phase(PhaseCallback{}, notes, "choosing a machine");
    HX_ASSIGN(Placed placed, place_move(place, notes));
    exec::ComputeBackend* backend = placed.handle.get();
    RunHold hold{backend, placed.choice.lease, service->home, {}};
    if (handle) handle->note_runs_on(placed.backend, placed.choice.lease.id);
    j.backend = placed.backend;

    // The judged commit handed to the backend's source: this host's clone.
    note_phase(PhaseCallback{}, notes, "handing the judged commits to the backend's source");
    HX_TRY(zazo::hardened_git_text(mirror, {"update-ref", fmt::format("refs/halvorix/b/{}", commit), commit}));
    // The backend made ready once: room on its disk, the judged commit in the
    // clone its job checks out from.
    BackendPreparation prep;
    prep.backend = placed.backend;
    prep.prune_disk = [backend, &r, &placed]() -> Result<std::optional<std::string>> {
      exec::PruneRequest ask;
      ask.entry = r.backends.at(placed.backend).backend;
      HX_TRY(backend->prune_disk(ask));
      return std::optional<std::string>();
    };
    prep.prepare_workspace = [&]() -> Status {
      if (auto held = commit_in_clone(mirror, m.git_dir, commit); !held)
        return core::fail_with(waiting(fmt::format(
            "infra: the commit to judge is not in its job's clone: {}; it runs again", held.error().to_string())));
      return ok();
    };
    bool prepared = false;
    HX_TRY(prepare_backend_once(prep, prepared, notes));

    // The job's entry in the home, so a daemon after this one finds its run.
    const bool local = r.backends.at(placed.backend).backend.kind == config::Kind::local;
    const std::string entry_id = handle ? fmt::format("{}.{}", service->tenant, run_id) : std::string();
    if (handle) {
      JobRunEntry entry;
      entry.id = entry_id;
      entry.tenant = service->tenant;
      entry.repo = repo.repo;
      entry.from = m.from;
      entry.serves = "move";
      entry.to = m.to;
      entry.head = head;
      entry.commit = commit;
      entry.config = j.config;
      entry.on = placed.backend;
      entry.backend = placed.backend;
      entry.lease = placed.choice.lease.dir;
      entry.lease_id = placed.choice.lease.id;
      entry.started = core::now_unix_secs();
      entry.deadline = later(entry.started, limits_total);
      entry.run = run_id;
      entry.engine = core::engine_stamp();
      entry.daemon = static_cast<uint32_t>(::getpid());
      double expected = 0;
      for (const auto& c : shape.checks) expected += c.expected_secs;
      entry.expected = expected;
      if (write_job_entry(service->home, entry)) hold.entry_id = entry_id;
    }

    // 5-6. The environment and the plan: one lanes job, each check a step,
    // its needs and `after` as the lanes', every step under its own limit.
    std::vector<exec::LaneStep> steps;
    for (const std::string& name : order) {
      const config::Check& check = file.checks.at(name);
      exec::LaneStep step;
      step.deadline = limits.at(name).secs;
      step.script = config::check_script_prologue(file, name, check.run);
      step.needs = indices_of(check.needs, order);
      step.after = indices_of(check.after, order);
      steps.push_back(std::move(step));
    }
    HX_ASSIGN(std::string lanes, exec::build_lanes_script(steps, std::nullopt));
    std::string body;
    if (local && !entry_id.empty())
      body += fmt::format("{{ set -- $(sed 's/^.*) //' /proc/$$/stat); echo \"$3\" > {}; }} 2>/dev/null || true\n",
                          shell_quote((service->home / "runs" / entry_id / "pgid").string()));
    body += lanes;

    exec::RunRequest run;
    run.name = placed.choice.lease.id;
    run.tenant = service->tenant;
    run.dir = placed.choice.lease.dir;
    run.script = checkout_script(m.git_dir.string(), commit, body);
    run.env = road_environment(file, repo.repo, m.from, head, jc.to_sha, commit, "move");
    run.limit_secs = later(limits_total, 60);
    run.cleanup_label = fmt::format("{} {} job {}", service->tenant, repo.repo, run_id);

    InFlight in_flight;
    if (handle) {
      in_flight.handle = handle;
      for (const std::string& name : order) {
        JobCheck c;
        c.name = name;
        c.served_key = fmt::format("{}/{}@{}", repo.repo, name, commit);
        c.check_key = hashed_run_key(repo.repo, file.to, name);
        c.backend = placed.backend;
        c.pick = placed.choice.why;
        c.limit = limits.at(name).secs;
        c.debounce = 0;
        for (const auto& rc : shape.checks)
          if (rc.name == name) c.expected_secs = rc.expected_secs;
        HX_ASSIGN(bool began, handle->begin_check(std::move(c)));
        if (began) in_flight.names.push_back(name);
      }
    }

    // 7. Running: the job is one unit on its own thread; the judging takes
    // each check's result as it asks for it.
    const seam::Cancel cancel = handle ? handle->cancel_flag() : seam::new_cancel();
    note(fmt::format("… running {} check(s) on {}", order.size(), backend_label(placed.backend)));
    Unit unit;
    unit.main = order.front();
    unit.further.assign(order.begin() + 1, order.end());
    unit.machine = placed.handle;
    unit.lease = placed.choice.lease;
    unit.body = [backend, run, order, backend_name = placed.backend, from = m.from](const seam::Cancel& flag) {
      return run_lanes_unit(*backend, run, order, flag, backend_name, from);
    };
    UnitSet units(cancel);
    units.start_unit(std::move(unit));
    std::vector<std::pair<std::string, UnitCheckResult>> ran;
    for (const std::string& name : order) {
      auto taken = units.take_check_result(name);
      if (!taken) return fail("{}: its unit was never started", name);
      if (auto reason = cancel.reason()) {
        // The checks stay in flight: the job's end books what they ran as cut short.
        in_flight.names.clear();
        return core::fail_with(core::Cancelled{*reason});
      }
      if (!*taken) return fail(std::move(taken->error()));
      ran.emplace_back(name, std::move(**taken));
    }

    // 9. The verdict.
    bool green = true;
    std::vector<std::string> reds;
    for (const auto& [name, result] : ran) {
      JudgeCheck check{name, CheckState::green, hashed_run_key(repo.repo, file.to, name)};
      if (result.skipped) {
        check.state = CheckState::blocked;
        green = false;
        note(fmt::format("- {}: not run, a check it needs failed", name));
      } else if (!result.code) {
        check.state = CheckState::judged_nothing;
        green = false;
        reds.push_back(name);
        note(fmt::format("✗ {}: it never ended", name));
      } else if (*result.code == 0) {
        note(fmt::format("✓ {} ({:.0f} s)", name, result.secs));
      } else {
        check.state = CheckState::red;
        green = false;
        reds.push_back(name);
        note(result.over ? fmt::format("✗ {}: it ran past {}, and was killed there", name, limits.at(name).text)
                         : fmt::format("✗ {}: exit {}: {}", name, *result.code, tail_of(result.output)));
        core::WorkItemSource src;
        src.repo = repo.repo;
        src.branch = m.from;
        src.to = m.to;
        src.head = head;
        src.check = name;
        src.repro = file.checks.at(name).run;
        src.output = result.output;
        j.items.push_back(core::build_work_item(src));
      }
      j.checks.push_back(std::move(check));
    }
    std::string red_names;
    for (const std::string& n : reds) red_names += (red_names.empty() ? "" : ", ") + n;
    note(green ? std::string("GREEN") : fmt::format("RED: {}", red_names.empty() ? std::string("blocked") : red_names));
    j.commit = commit;
    j.green = green;
    return j;
  };
}

void install_check_run_judge(const ServiceHandle& service) { set_move_judge(*service, check_run_judge(service)); }

}  // namespace halvorix::daemon
