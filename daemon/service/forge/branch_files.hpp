#pragma once
// A repo's branch files as they stand in its bare mirror, never in a work
// tree: one file at the configuration revision, the files under `.ci/`
// there, the branch file in force at a commit, and the `explain` answer.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// `HEAD` of the mirror when the repo reads its configuration from the
// target, else `refs/heads/<config_branch>`.
std::string config_revision(const Repo& repo);

// Why the repo's branch files cannot be read from its mirror (whose branch
// heads are `heads`), or none: a repo that reads them from a configuration
// branch needs that branch on the forge.
std::optional<std::string> config_source_problem(const Repo& repo, const std::map<std::string, std::string>& heads);

// The whole text of `.ci/<name>.yaml` at the configuration revision (its
// last line end kept), or git's error.
Result<std::string> read_ci_file_on_target(TenantService& service, const Repo& repo, std::string_view name);
// The paths under `.ci/` at the configuration revision; empty when the mirror
// does not exist yet or git fails.
std::vector<std::string> ci_files_on_target(TenantService& service, const Repo& repo);
// The same, with git's error when the mirror is there and they cannot be
// listed (a mirror not fetched yet holds none).
Result<std::vector<std::string>> list_ci_files_on_target(TenantService& service, const Repo& repo);

// The branch file in force for a branch at a commit, reduced to what the
// `move` event runs.
struct BranchFileAt {
  std::string label;  // "{commit}:.ci/{stem}.yaml"
  std::string text;
  config::BranchFile file;
};
// `listing`: the `.ci/` stems at the commit, each with its blob id.
Result<BranchFileAt> branch_file_at(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    std::string_view branch, std::string_view commit,
                                    const std::map<std::string, std::string>& listing);

inline constexpr std::string_view kFailFastText =
    "a check whose result dooms the check result sets the status red at once and stops the move's other checks, "
    "except those marked `always`";

// The `explain` answer for the branch `from`: {from, order, why, fail_fast}.
Result<nlohmann::json> explain_from(TenantService& service, const Repo& repo, std::string_view from);

}  // namespace halvorix::daemon
