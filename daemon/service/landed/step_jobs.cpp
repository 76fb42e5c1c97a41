#include "daemon/service/landed/step_jobs.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "bound/fault_marks.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/judging/move_placement.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "daemon/service/landed/kept_builds.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/service.hpp"
#include "exec/workspace_prep.hpp"
#include "exec/closed_paths.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tenant_rooms.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "daemon/service/judging/judged_refs.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

namespace detail_step_jobs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slashes_written(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

uint64_t secs_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}


// Why the job still waits, as admission noted it.
std::optional<std::string> wait_reason(TenantService& service, std::string_view repo, std::string_view commit) {
  auto notes = service.wait_notes.lock();
  auto it = notes->find(RepoBranch{std::string(repo), std::string(kMergedStepPrefix) + std::string(commit)});
  if (it == notes->end() || it->second.why.empty()) return std::nullopt;
  return it->second.why;
}

// The step workspace under the home: a clone of the mirror with the landed
// commit pinned. Its pins are cleared when no other landing of the repo runs.
Result<fs::path> ready_step_workspace(LandedRun& run) {
  TenantService& service = run.service;
  const fs::path workspace = service.home / "jobs" / service.tenant / step_workspace_name(run.repo.repo, run.to);
  HX_TRY(mirror_clone_origin(service, run.repo.repo, workspace));
  HX_TRY(zazo::run_git(workspace, {"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*"}));
  const std::string own = running_landing_key(service, run.repo.repo, run.to);
  const std::string prefix = fmt::format("{}|{}|{}|", service.home.string(), service.tenant, run.repo.repo);
  if (!other_running_landing_with_prefix(prefix, own))
    if (auto cleared = git_update_refs(workspace); !cleared)
      service_failed_heal(service, "reaped.pins", workspace.string(), cleared.error().to_string());
  HX_TRY(zazo::run_git(workspace, {"update-ref", fmt::format("refs/halvorix/c/{}", run.commit), run.commit}));
  return workspace;
}

exec::EnvPairs env_pairs(const std::map<std::string, std::string>& env) {
  exec::EnvPairs pairs;
  for (const auto& [name, value] : env) pairs.emplace_back(name, value);
  return pairs;
}

uint64_t left_of(uint64_t deadline, Clock::time_point start) {
  const uint64_t spent = secs_since(start);
  return spent >= deadline ? 1 : deadline - spent;
}

// The exit status and line of a checkout that failed before the script.
inline constexpr int32_t kCheckoutFailed = 97;
inline constexpr std::string_view kInfraMark = "halvorix: infra: ";

std::optional<std::string> checkout_failure(std::string_view output) {
  for (std::string_view line : core::output_lines(output))
    if (line.starts_with(kInfraMark)) return std::string(line.substr(kInfraMark.size()));
  return std::nullopt;
}

}  // namespace detail_step_jobs

std::string preparation_shown(const std::filesystem::path& home, std::string_view why, std::string_view name,
                              std::string_view shown) {
  const std::string hidden = is_install_compute(name) ? hide_install_compute(home, why) : std::string(why);
  std::string_view text = hidden;
  std::string out;
  size_t from = 0;
  for (size_t at = name.empty() ? std::string_view::npos : text.find(name); at != std::string_view::npos;
       at = text.find(name, from)) {
    out.append(text.substr(from, at - from));
    out.append(shown);
    from = at + name.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string repo_workdir(std::string_view workdir, std::string_view repo) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t hole = workdir.find("{repo}", at);
    out += workdir.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at);
    if (hole == std::string_view::npos) break;
    out += repo;
    at = hole + 6;
  }
  return out;
}

std::string step_workspace_name(std::string_view repo, std::string_view to) {
  return fmt::format("{}.landed~{}", repo_file_key(repo), detail_step_jobs::slashes_written(to));
}

std::string step_checkout_script(std::string_view source, std::string_view commit) {
  const std::string src = exec::shell_quote(source);
  const std::string pin = exec::shell_quote(fmt::format("+refs/halvorix/c/{}:refs/halvorix/landed", commit));
  const std::string c = exec::shell_quote(commit);
  // No hook an earlier job left in a kept work dir runs here.
  constexpr std::string_view git = exec::kPrepareGit;
  std::string s;
  s += fmt::format("[ -d .git ] || {} init -q . || {{ echo 'halvorix: infra: the work dir could not be made a git "
                   "repository'; exit 97; }}\n",
                   git);
  // An earlier job's leftovers go first, so a job that filled the disk
  // leaves room for the fetch and the checkout.
  s += fmt::format("{} clean -q -f -f -d -x -e target -e /target >/dev/null 2>&1\n", git);
  s += fmt::format("{0} fetch -q --no-tags {1} {2} 2>/dev/null || {0} fetch -q --no-tags {1} {3} || {{ echo 'halvorix: "
                   "infra: the landed commit could not be fetched'; exit 97; }}\n",
                   git, src, pin, c);
  s += fmt::format("{} -c advice.detachedHead=false checkout -q --force --detach {} || {{ echo 'halvorix: infra: the "
                   "landed commit could not be checked out'; exit 97; }}\n",
                   git, c);
  s += fmt::format("{} clean -q -f -f -d -x -e target -e /target >/dev/null 2>&1\n", git);
  return s;
}

std::string last_lines_joined(std::string_view output, size_t n) {
  std::vector<std::string_view> lines = core::output_lines(output, true);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " / ";
    out += lines[i];
  }
  return out;
}

void note_step_progress(LandedRun& run, std::string_view text) {
  auto live = run.live.lock();
  for (StepRun& step : live->steps) {
    if (step.state != kStepRunning) continue;
    step.detail = std::string(text);
    (void)save_landing(run.service, *live);
    return;
  }
}

Result<std::vector<StepBackend>> step_backends(TenantService& service, const Repo& repo,
                                               const std::optional<std::string>& name,
                                               const std::vector<std::string>& names) {
  HX_ASSIGN(BackendsInForce usable, usable_backends(service, repo));
  std::vector<StepBackend> out;
  for (const auto& [backend_name, in_force] : usable) {
    if (name && backend_name != *name) continue;
    if (!names.empty() && std::find(names.begin(), names.end(), backend_name) == names.end()) continue;
    std::shared_ptr<exec::ComputeBackend> opened = exec::open_backend(backend_name, in_force.backend);
    if (!opened) continue;
    out.push_back(StepBackend{backend_name, in_force.backend, std::move(opened)});
  }
  if (out.empty()) return fail("no enabled backend `{}`", name ? *name : std::string("any"));
  return out;
}

Result<StepJobResult> run_step_job(LandedRun& run, std::string_view label, const std::optional<std::string>& backend,
                                   const std::vector<std::string>& names, std::string_view script,
                                   const std::map<std::string, std::string>& env, uint64_t deadline,
                                   const std::optional<std::string>& artifact) {
  using namespace detail_step_jobs;
  TenantService& service = run.service;
  HX_ASSIGN(std::vector<StepBackend> candidates, step_backends(service, run.repo, backend, names));
  const Clock::time_point start = Clock::now();
  const std::string job = step_workspace_name(run.repo.repo, run.to);

  // 2. Wait for a slot.
  std::optional<size_t> picked;
  exec::Lease lease;
  while (true) {
    if (admit_merged_step(service, run.repo, run.commit)) {
      for (size_t i = 0; i < candidates.size() && !picked; ++i) {
        auto took = candidates[i].backend->acquire_with(service.tenant, job, exec::JobNeed{});
        if (took) {
          lease = std::move(*took);
          picked = i;
        }
      }
    }
    if (picked) break;
    if (secs_since(start) > deadline) {
      forget_merged_step(service, run.repo.repo, run.commit);
      return fail("no backend took it in {} s", deadline);
    }
    const std::optional<std::string> reason = wait_reason(service, run.repo.repo, run.commit);
    note_step_progress(run, fmt::format("{}: waiting for a backend to take it{}", label,
                                        reason ? ": " + *reason : std::string()));
    std::this_thread::sleep_for(service.step_poll);
  }

  // 3. Placed: the lease is held until the job ends.
  forget_merged_step(service, run.repo.repo, run.commit);
  StepBackend& placed = candidates[*picked];
  struct GiveBack {
    exec::ComputeBackend& backend;
    exec::Lease lease;
    ~GiveBack() { backend.release(lease); }
  } give_back{*placed.backend, lease};
  LeaseHold held(lease.id);
  const std::string shown = backend_label(placed.name, &placed.entry);
  note_step_progress(run, fmt::format("{}: on {} since {} (deadline {} s)", label, placed.backend->profile().name,
                                      core::now_unix_secs(), deadline));

  // 4. The tenant's room on the machine, made first: the prune runs in it
  // as the room's user, so a room that cannot be isolated is the job's wait
  // before anything runs there.
  using config::Kind;
  if (placed.entry.kind == Kind::local || placed.entry.kind == Kind::host) {
    const InstallRoster roster = load_install_roster(service);
    const std::optional<uint32_t> own_uid =
        placed.entry.kind == Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    // A step job's isolation text names the backend that cannot run it.
    auto room = exec::rooms_with_closed_paths(placed.name, placed.entry, roster, [&](std::vector<std::string> list) {
      return exec::make_tenant_rooms(placed.name, placed.entry, list, std::nullopt,
                                     exec::lease_room_runner(*placed.backend, lease, service.tenant), own_uid);
    });
    if (!room)
      return core::fail_with(core::Waiting{
          room.error().to_string(),
          fmt::format("isolation: {} cannot run it in isolation now; it waits (the operator is told)", shown), {}});
  }

  // 5. Room on its disk.
  exec::PruneRequest prune;
  prune.entry = placed.entry;
  prune.work_dir = lease.dir;
  HX_ASSIGN(std::optional<exec::PruneReport> pruned, placed.backend->prune_disk(prune));
  if (pruned && !pruned->lines.empty())
    return core::fail_with(
        core::Waiting{core::joined(pruned->lines, "; "), fmt::format("{}: making room for it", shown), {}});

  // 6. The step workspace the job's checkout takes the commit from.
  HX_ASSIGN(fs::path workspace, ready_step_workspace(run));

  // 7-8. The landed commit checked out in the job's folder, then the
  // script.
  exec::RunRequest place;
  place.name = lease.id;
  place.tenant = service.tenant;
  place.dir = lease.dir;
  place.cleanup_label = "landed";
  // A backend whose workdir names the repo keeps one workspace a repo: the
  // job runs there. (A workdir without "{repo}" is the root of the
  // machine's slots, never a workspace of its own.)
  if (placed.entry.workdir.find("{repo}") != std::string::npos)
    place.dir = repo_workdir(placed.entry.workdir, run.repo.repo);
  const std::string source =
      placed.entry.source ? source_for_repo(*placed.entry.source, run.repo.repo) : workspace.string();
  const auto not_prepared = [&](const std::string& why) {
    return core::fail_with(core::Failed{why, preparation_shown(service.home, why, placed.backend->profile().name, shown)});
  };
  // A source of the backend's own on this host holds the landed commit
  // under its pin, as the workspace does, for the checkout to fetch.
  if (placed.entry.source)
    if (auto handed = hand_judged_commits(workspace, source, {run.commit}); !handed)
      return not_prepared(fmt::format("handing {} to {}: {}", run.commit, source, handed.error().to_string()));
  exec::RunRequest job_run = place;
  job_run.script = std::string(script);
  if (placed.backend->profile().ephemeral) {
    // A machine that lives for one job checks the commit out in the job's
    // own run.
    job_run.script = step_checkout_script(source, run.commit) + job_run.script;
  } else {
    const exec::WorkspaceSpec at{run.commit, run.commit, run.commit, {}, "", {}, false};
    if (auto prepared = exec::prepare_workspace(*placed.backend, place, at, source, left_of(deadline, start));
        !prepared)
      return not_prepared(prepared.error().to_string());
  }
  job_run.env = env_pairs(env);
  job_run.limit_secs = left_of(deadline, start);
  HX_ASSIGN(exec::RunResult ran, placed.backend->run(job_run));
  // Only the checkout this job ran itself speaks for the workspace: on a
  // prepared workspace an exit 97 is the step's own.
  if (placed.backend->profile().ephemeral && ran.exited && ran.code == kCheckoutFailed) {
    if (auto said = checkout_failure(ran.output))
      return core::fail_with(
          core::Failed{fmt::format("the workspace on {} could not be prepared: {}", placed.name, *said),
                       fmt::format("the workspace on {} could not be prepared: {}", shown, *said)});
  }
  if (!ran.exited || ran.code != 0) {
    const std::string tail = last_lines_joined(ran.output, 12);
    return core::fail_with(core::Failed{fmt::format("red on {}: {}", placed.name, tail),
                                        fmt::format("red on {}: {}", shown, tail)});
  }
  StepJobResult result;
  result.output = std::move(ran.output);
  if (artifact) {
    const std::string path = artifact->starts_with("/") ? *artifact : fmt::format("{}/{}", place.dir, *artifact);
    HX_ASSIGN(std::string bytes, read_back_artifact(*placed.backend, place, path));
    result.artifact = std::move(bytes);
  }
  return result;
}

}  // namespace halvorix::daemon
