#pragma once
// The landed targets of a repo: the target branches whose branch files, read
// from the repo's mirror, declare `on.landed` steps, each with its branch
// file. The answer is cached per repo until its branch heads (or its config
// branch) move; a branch file that does not parse is reported once per
// content as the failed heal "landed.config". Also the one-line description
// of a landing's steps that the after-merge run prints and alarms show.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::daemon {

struct TenantService;

struct LandedTarget {
  std::string to;
  config::BranchFile file;
  friend bool operator==(const LandedTarget&, const LandedTarget&) = default;
};

// The repo's landed targets: in `target` mode its `targets` (every branch of
// the mirror when none are listed) in order, each with its own branch file;
// in `branch` mode every branch file of the config branch. Never fails.
std::vector<LandedTarget> landed_targets(TenantService& service, const Repo& repo);

// The branch files under `.ci/` at `ref` in the mirror that parse (the repo
// file left out); a broken one is reported once per blob as "landed.config".
std::vector<config::BranchFile> landed_branch_files(TenantService& service, const Repo& repo,
                                                    const std::filesystem::path& mirror, std::string_view cache_key,
                                                    std::string_view ref);

// One line for a landing's steps: the waiting step, else the running one,
// else the failed one with the steps not run, else "every step ran".
std::string describe_step_progress(const Landing& landing, uint64_t now);
std::string describe_step_progress(const Landing& landing);

// The steps runner's configuration errors (`Config`).
Error no_check_error(std::string_view check);
Error no_hook_error(std::string_view hook);

}  // namespace halvorix::daemon
