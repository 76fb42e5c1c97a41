#pragma once
// Delivering the commits to test into a clone on the machine, for machines
// whose work dirs cannot read the daemon's own clone: this machine when its
// checks run as a tenant's user (pushed through receive-pack run as that
// user), and a joined host (a bundle of what it lacks, sent over its link).
// Every other machine fetches from the daemon's clone itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// The bytes of a git bundle of "refs/halvorix/c/{commit}" for each commit
// (and the tags), less what `exclude` names; empty when nothing is new.
Result<std::string> bundle_commits(std::string_view repo, const std::vector<std::string>& commits,
                                   const std::vector<std::string>& exclude);

// For each "{id} commit ..." answer of `git cat-file --batch-check`, "^{id}".
std::vector<std::string> excluded_tips(std::string_view answers);

// None: the work dir fetches from the clone itself; else the work dir, which
// now holds the commits under "refs/halvorix/c/{commit}".
Result<std::optional<std::string>> deliver_commits(const MachineBackend& machine, const RunRequest& place,
                                                   std::string_view clone, const std::vector<std::string>& commits);

}  // namespace halvorix::exec
