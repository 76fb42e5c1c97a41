#pragma once
// Step jobs: the scripts of post-merge steps (run and deploy steps, release
// builds) run as jobs on one of the repo's backends, outside the merge
// queue's placement. A job waits (every 5 s, within its deadline) until a
// candidate backend gives it a slot, saying why it waits in the live landing
// record; then it readies the step workspace under the home (a clone of the
// mirror with the landed commit pinned), proves the tenant's room on the
// machine, checks the commit out in its slot and runs the script.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "daemon/registry.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

struct LandedRun;
struct TenantService;

struct StepJobResult {
  std::string output;
  std::optional<std::string> artifact;  // the file brought back, when one was asked for
};

// One candidate backend, opened.
struct StepBackend {
  std::string name;
  config::Backend entry;
  std::shared_ptr<exec::ComputeBackend> backend;
};

// The repo's usable backends in name order, only `name` when given and only
// those of `names` when it is not empty; "no enabled backend `{}`" (the name,
// or "any") when none remain.
Result<std::vector<StepBackend>> step_backends(TenantService& service, const Repo& repo,
                                               const std::optional<std::string>& name,
                                               const std::vector<std::string>& names);

// Runs the script as a job of the landed commit; gives its output (and the
// artifact read back from its workspace when `artifact` names one).
Result<StepJobResult> run_step_job(LandedRun& run, std::string_view label, const std::optional<std::string>& backend,
                                   const std::vector<std::string>& names, std::string_view script,
                                   const std::map<std::string, std::string>& env, uint64_t deadline,
                                   const std::optional<std::string>& artifact);

// Sets the detail of the first running step of the live record and saves it
// (errors ignored); nothing when no step runs.
void note_step_progress(LandedRun& run, std::string_view text);

// What a tenant is shown of a failed workspace preparation on the backend
// `name`: on the install's own compute the words that name the machine are
// hidden first (hide_install_compute under `home`); then every occurrence
// of the name is written as its shown label.
std::string preparation_shown(const std::filesystem::path& home, std::string_view why, std::string_view name,
                              std::string_view shown);

// `jobs/{tenant}/{repo file key}.landed~{to}` under the home ("/" of the
// target written "__").
std::string step_workspace_name(std::string_view repo, std::string_view to);

// The lines that check the commit out in the job's folder from `source`
// (fetching its pin `refs/halvorix/c/{commit}`, else the commit itself); a
// failure prints "halvorix: infra: " and what failed, and exits 97.
std::string step_checkout_script(std::string_view source, std::string_view commit);

// A backend's workdir with every "{repo}" replaced by the repo's name.
std::string repo_workdir(std::string_view workdir, std::string_view repo);

// The last `n` lines of an output (line ends removed) joined by " / ".
std::string last_lines_joined(std::string_view output, size_t n);

}  // namespace halvorix::daemon
