#pragma once
// The post-merge steps of one landed commit: the branch file's `on.landed`
// steps run one after another, the landing record kept up to date in the
// store while they run, and the final record given back. A push and a
// notify are done here, run and deploy steps as step jobs on a backend
// (step_jobs.hpp), a release by the release publisher of LandedParts. Also
// what every step shares: its label, its environment, its scoped secrets and
// the turning of a forge-budget hold into a wait.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "config/branch_file.hpp"
#include "config/steps.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct TenantService;

// The only check name a secret given to post-merge work may be scoped to.
inline constexpr std::string_view kOnLandedScope = "on_landed";

// The context of one after-merge run.
struct LandedRun {
  LandedRun(TenantService& service, std::shared_ptr<store::SecretStore> secrets, Repo repo, std::string to,
            config::BranchFile file, std::string commit, uint64_t seen)
      : service(service),
        secrets(std::move(secrets)),
        repo(std::move(repo)),
        to(std::move(to)),
        file(std::move(file)),
        commit(std::move(commit)),
        seen(seen) {}
  TenantService& service;
  std::shared_ptr<store::SecretStore> secrets;
  Repo repo;
  std::string to;
  config::BranchFile file;
  std::string commit;  // the full id
  uint64_t seen = 0;   // when the tip was first taken up
  // The record saved while the steps run.
  bound::Guarded<Landing> live{bound::leaf_lock_level};

  std::string short_commit() const { return commit.substr(0, 12); }
};

// "release {}", "push to {}" or "push to {}@{}", "run {}", "deploy {}", "notify {}".
std::string step_label(const config::Step& step);
// The rows a release starts with: each step by its label, "pending", "runs
// after the steps before it", no seconds.
std::vector<StepRun> release_step_rows(const std::vector<config::Step>& steps);

// The environment of a step's job, by name: the branch file's `env`, then
// HALVORIX, HALVORIX_REPO, HALVORIX_TO, HALVORIX_COMMIT, then `extra`; a later
// entry replaces an earlier one.
std::map<std::string, std::string> step_env(const LandedRun& run,
                                            const std::vector<std::pair<std::string, std::string>>& extra);

// A secret given to post-merge work, trimmed at both ends: it must exist, be
// scoped to the check "on_landed" alone (and to this repo when it names repo
// patterns) and be text. `purpose` says what it is for.
Result<std::string> landed_secret(const LandedRun& run, std::string_view name, std::string_view purpose);

// The error unchanged, or a `Waiting` when it came from the forge budget.
Error wait_if_budget(Error error);

// The full text of a step's error and the text users are told.
std::pair<std::string, std::string> step_failure_texts(const Error& error, std::string_view context);

// Runs the branch file's `on.landed` steps for the commit and gives the
// final record. Never fails: every error ends up in a step's entry.
Landing run_landed_steps(TenantService& service, std::shared_ptr<store::SecretStore> secrets, const Repo& repo,
                         std::string_view to, const config::BranchFile& file, std::string_view commit,
                         uint32_t attempt, uint64_t seen);

// Replaces each redaction form longer than 5 bytes by "[redacted]".
std::string redact_forms(std::string text, const std::vector<std::string>& forms);

}  // namespace halvorix::daemon
