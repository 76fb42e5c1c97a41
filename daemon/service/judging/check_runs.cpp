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
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/check_run_order.hpp"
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

// The branch file the move's checks run under: the one move judging read,
// at the head of the branch that governs the move's branch files.
Result<MoveBranchFile> branch_file_of(const Repo& repo, const std::filesystem::path& mirror, const JudgedMove& m) {
  BranchFileCache cache;
  const std::string governing = repo.config == ConfigSource::branch ? repo.config_branch : m.to;
  HX_ASSIGN(std::optional<MoveBranchFile> file, branch_file_for(mirror, m.from, governing, cache));
  if (!file) return core::fail_with(waiting(fmt::format("no branch file governs {} any more; it is judged again", m.from)));
  return std::move(*file);
}

std::vector<uint64_t> indices_of(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  std::vector<uint64_t> out;
  for (const std::string& n : names) {
    auto it = std::find(order.begin(), order.end(), n);
    if (it != order.end()) out.push_back(static_cast<uint64_t>(it - order.begin()));
  }
  return out;
}

std::string first10(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(s.size(), 10))); }

// The last lines of a failed check's output, for its note.
std::string tail_of(std::string_view output) {
  std::string_view t = output;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  const size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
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
    auto progress = [&](std::string_view text) {
      if (sink) sink(text);
    };

    HX_ASSIGN(std::optional<Repo> found, find_repo(service->tenant_store(), m.repo));
    if (!found) return core::fail_with(core::Cancelled{fmt::format("{} is no longer registered", m.repo)});
    const Repo& repo = *found;
    const std::filesystem::path mirror = repo_mirror_path(*service, repo.repo);
    if (!m.head) return core::fail_with(waiting("its job carries no head to judge; it is judged again"));
    const std::string head = *m.head;

    // The commit judged: the head merged onto the target commit the job is
    // pinned to (the same commit move judging made), else the head itself.
    std::string commit = head;
    if (m.to_sha) {
      HX_ASSIGN(MergeProbe merged,
                trial_merge(*service, repo.repo, mirror, head, *m.to_sha, zazo::Identity{m.identity_name, m.identity_email}));
      if (!merged.commit)
        return core::fail_with(waiting(fmt::format("{} no longer merges onto {}; it is judged again", first10(head),
                                                   first10(*m.to_sha))));
      commit = *merged.commit;
    }

    if (auto held = commit_in_clone(mirror, m.git_dir, commit); !held)
      return core::fail_with(waiting(fmt::format("infra: the commit to judge is not in its job's clone: {}; it runs again",
                                                 held.error().to_string())));

    HX_ASSIGN(MoveBranchFile file, branch_file_of(repo, mirror, m));
    HX_ASSIGN(uint64_t deadline, config::branch_file_deadline_secs(file.file));
    // The checks by needs and speed, each under its learned limit.
    const seam::TenantStore store = service->tenant_store();
    CheckRunOrderInputs order_in{repo.repo, m.only, deadline, false, false};
    if (!m.only && tree_has_file(mirror, commit, "Cargo.toml")) {
      order_in.has_cargo_toml = true;
      order_in.has_cargo_lock = tree_has_file(mirror, commit, "Cargo.lock");
    }
    HX_ASSIGN(CheckRunOrder run_order, check_run_order(file.file, store, order_in));
    const std::vector<std::string>& order = run_order.names;
    for (const std::string& line : run_order.lines) progress(line);
    const std::map<std::string, LearnedLimit>& limits = run_order.limits;
    const uint64_t limits_total = run_order.limits_total;
    auto later = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };

    Judgement j;
    j.to = m.to;
    j.to_sha = m.to_sha.value_or("");
    j.head = head;
    j.config = file.digest;
    if (order.empty()) {
      j.commit = commit;
      j.green = true;
      j.notes.push_back("~ no checks to run");
      return j;
    }

    // The backend: the run chooser over the backends the job may use.
    std::vector<std::unique_ptr<exec::ComputeBackend>> opened;
    std::vector<exec::ComputeBackend*> machines;
    for (const auto& [name, b] : r.backends) {
      opened.push_back(exec::open_backend(name, b.backend));
      machines.push_back(opened.back().get());
    }
    if (machines.empty()) return core::fail_with(waiting(fmt::format("waiting on compute: {}", exec::kNoMachineText)));
    exec::RunShape shape;
    shape.deadline = static_cast<double>(deadline);
    shape.now = core::now_unix_secs();
    for (const std::string& name : order) {
      exec::RunCheck rc;
      rc.name = name;
      rc.expected_secs = store::median_recent_duration(store, hashed_run_key(repo.repo, file.file.to, name))
                             .value_or(static_cast<double>(kUnknownCheckSecs));
      shape.checks.push_back(std::move(rc));
    }
    const uint64_t run_id = handle ? handle->run_id() : 0;
    const std::string job_name = repo_file_key(repo.repo);
    exec::ChoiceRequest request;
    request.tenant = service->tenant;
    request.repo = repo.repo;
    request.change = m.from;
    for (const std::string& n : order) request.check += (request.check.empty() ? "" : ",") + n;
    exec::PlacementPolicy policy;
    request.demand = exec::run_demand(shape, policy);
    progress("… preparing: choosing a machine");
    exec::ChoiceOutcome choice = exec::choose_backend_for_run(
        machines, shape, policy, exec::ChoiceContext{service->tenant, job_name}, request);
    if (auto* w = std::get_if<exec::ChoiceWait>(&choice))
      return core::fail_with(waiting(fmt::format("waiting on compute: {}", w->text)));
    if (auto* f = std::get_if<exec::ChoiceFailed>(&choice)) return fail(std::move(f->error));
    const exec::BackendChoice& picked = std::get<exec::BackendChoice>(choice);
    exec::ComputeBackend* backend = nullptr;
    for (exec::ComputeBackend* b : machines)
      if (b->profile().name == picked.backend) backend = b;
    if (!backend) return fail("the chosen backend {} is not among the job's", picked.backend);
    RunHold hold{backend, picked.lease, service->home, {}};
    if (handle) handle->note_runs_on(picked.backend, picked.lease.id);
    j.backend = picked.backend;

    // The job's entry in the home, so a daemon after this one finds its run.
    const bool local = r.backends.at(picked.backend).backend.kind == config::Kind::local;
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
      entry.config = file.digest;
      entry.on = picked.backend;
      entry.backend = picked.backend;
      entry.lease = picked.lease.dir;
      entry.lease_id = picked.lease.id;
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

    // One lanes job: each check a step, its needs and `after` as the
    // lanes', every step under its own limit.
    std::vector<exec::LaneStep> steps;
    for (const std::string& name : order) {
      const config::Check& check = file.file.checks.at(name);
      exec::LaneStep step;
      step.deadline = limits.at(name).secs;
      step.script = config::check_script_prologue(file.file, name, check.run);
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
    run.name = picked.lease.id;
    run.tenant = service->tenant;
    run.dir = picked.lease.dir;
    run.script = checkout_script(m.git_dir.string(), commit, body);
    for (const auto& [k, v] : file.file.env) run.env.emplace_back(k, v);
    const std::vector<std::pair<std::string, std::string>> own{
        {"HALVORIX", "true"},          {"HALVORIX_REPO", repo.repo}, {"HALVORIX_FROM", m.from},
        {"HALVORIX_TO", m.to},         {"HALVORIX_HEAD", head},      {"HALVORIX_TO_SHA", m.to_sha.value_or("")},
        {"HALVORIX_COMMIT", commit},   {"HALVORIX_EVENT", "move"}};
    for (const auto& [k, v] : own) {
      std::erase_if(run.env, [&](const auto& e) { return e.first == k; });
      run.env.emplace_back(k, v);
    }
    run.limit_secs = later(limits_total, 60);
    run.cleanup_label = fmt::format("{} {} job {}", service->tenant, repo.repo, run_id);

    InFlight in_flight;
    if (handle) {
      in_flight.handle = handle;
      for (const std::string& name : order) {
        JobCheck c;
        c.name = name;
        c.served_key = fmt::format("{}/{}@{}", repo.repo, name, commit);
        c.check_key = hashed_run_key(repo.repo, file.file.to, name);
        c.backend = picked.backend;
        c.pick = picked.why;
        c.limit = limits.at(name).secs;
        c.debounce = 0;
        for (const auto& rc : shape.checks)
          if (rc.name == name) c.expected_secs = rc.expected_secs;
        HX_ASSIGN(bool began, handle->begin_check(std::move(c)));
        if (began) in_flight.names.push_back(name);
      }
    }
    const seam::Cancel cancel = handle ? handle->cancel_flag() : seam::new_cancel();
    progress(fmt::format("… running {} check(s) on {}", order.size(), picked.backend));
    auto ran = backend->run_check(run, cancel, exec::OutputSink{}, exec::CheckContext{});
    if (auto reason = cancel.reason()) {
      // The checks stay in flight: the job's end books what they ran as cut short.
      in_flight.names.clear();
      return core::fail_with(core::Cancelled{*reason});
    }
    if (!ran) {
      const std::string text = fmt::format("{}: {}", picked.backend, ran.error().to_string());
      return core::fail_with(waiting(text));
    }
    const exec::RunResult& result = *ran;
    if (result.infra || (result.exited && result.code == 97)) {
      std::string why = "the machine failed the run";
      for (std::string_view line : core::output_lines(result.output, true))
        if (auto at = line.find("halvorix: infra: "); at != std::string_view::npos) why = std::string(line.substr(at + 17));
      return core::fail_with(waiting(fmt::format("infra: {} on {}: {}; it runs again", m.from, picked.backend, why)));
    }

    const exec::LanesRun lanes_run = exec::parse_lanes_output(result.output, order.size());
    bool green = true;
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string& name = order[i];
      const exec::LaneOutcome& outcome = lanes_run.steps[i];
      JudgeCheck jc{name, CheckState::green, hashed_run_key(repo.repo, file.file.to, name)};
      if (const auto* end = std::get_if<exec::LaneEnd>(&outcome)) {
        if (end->rc == 0) {
          j.notes.push_back(fmt::format("✓ {} ({:.0f} s)", name, end->secs));
        } else {
          jc.state = CheckState::red;
          green = false;
          j.notes.push_back(end->over ? fmt::format("✗ {}: it ran past {}, and was killed there", name, limits.at(name).text)
                                      : fmt::format("✗ {}: exit {}: {}", name, end->rc, tail_of(end->output)));
          core::WorkItemSource src;
          src.repo = repo.repo;
          src.branch = m.from;
          src.to = m.to;
          src.head = head;
          src.check = name;
          src.repro = file.file.checks.at(name).run;
          src.output = end->output;
          j.items.push_back(core::build_work_item(src));
        }
      } else if (std::holds_alternative<exec::LaneSkipped>(outcome)) {
        jc.state = CheckState::blocked;
        green = false;
        j.notes.push_back(fmt::format("- {}: not run, a check it needs failed", name));
      } else {
        jc.state = CheckState::judged_nothing;
        green = false;
        j.notes.push_back(fmt::format("✗ {}: it never ended", name));
      }
      j.checks.push_back(std::move(jc));
    }
    j.commit = commit;
    j.green = green;
    return j;
  };
}

void install_check_run_judge(const ServiceHandle& service) { set_move_judge(*service, check_run_judge(service)); }

}  // namespace halvorix::daemon
