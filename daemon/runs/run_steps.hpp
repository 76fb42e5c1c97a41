#pragma once
// The steps of an asked-for run taken from one of the repo's branch files
// at the commit tested: the file chosen, the checks asked for with every
// check they need, in the file's check order, the caller's words given to
// the one step named.
//
// Calls git in the mirror and config/'s branch-file reader; called by the
// run starter.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/runs/run_args.hpp"
#include "daemon/service/jobs/run_records.hpp"

namespace halvorix::daemon {

struct BranchFileSteps {
  std::string file;  // without ".ci/" and ".yaml"
  std::vector<RunStep> steps;
  uint64_t deadline_secs = 0;
  config::BranchFile parsed;
};

// `selection` is EveryCheck or NamedSteps (a script has one step of its
// own); `revision` is "refs/heads/<ref>" for a branch, else the commit.
Result<BranchFileSteps> run_steps_from_branch_file(const std::filesystem::path& mirror, std::string_view revision,
                                                   std::string_view branch, const RunSelection& selection,
                                                   const std::vector<std::string>& words);

}  // namespace halvorix::daemon
