#pragma once
// The open changes a repo's pass takes on, one per head branch: those whose
// stack ends on one of the repo's `targets` (all of them when it names
// none), and a target branch moving on into the branch its own branch file
// names as `to`; where several share a head branch, the head choice picks
// one.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

// The change that stands for a head branch among those that share it, each
// with its stack root: alone, itself; else, in ascending number, the first
// whose stack root is the `to` of the head branch's own branch file (read at
// the tip of the stack root (the file in force for the head branch there), or of the config branch for a repo that reads
// its branch files there), else the lowest number.
OpenChange choose_head_change(const Repo& repo, const std::filesystem::path& mirror, std::string_view head_branch,
                              const std::vector<std::pair<OpenChange, std::string>>& group);

// Head branch -> the open change taken for it. `targets` is the repo's
// `targets` with every branch file's `to`; `files_to` maps each branch with
// a branch file of its own (not `default`) to that file's `to`.
std::map<std::string, OpenChange> changes_by_head(const Repo& repo, const std::filesystem::path& mirror,
                                                  const std::vector<OpenChange>& open,
                                                  const std::set<std::string>& targets,
                                                  const std::map<std::string, std::string>& files_to);

}  // namespace halvorix::daemon
