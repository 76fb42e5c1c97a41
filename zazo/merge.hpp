#pragma once
// Merges made in a repository without a work tree or an index: git computes
// the merged tree ("merge-tree --write-tree") and "commit-tree" wraps it in a
// commit whose first parent is the target and second the change. Nothing here
// reads the clock: the commit is dated by the change's committer time, so the
// same inputs always give the same commit id. No ref is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "zazo/git_process.hpp"
#include "zazo/identity.hpp"

namespace halvorix::zazo {

struct MergeContained {
  std::string commit;  // the change, as the caller named it
};
struct MergeMerged {
  std::string commit;  // the new merge commit
};
struct MergeConflicts {
  std::vector<std::string> paths;  // in git's order
};
using MergeOutcome = std::variant<MergeContained, MergeMerged, MergeConflicts>;

// Whether the merge asks git first if the change holds the target already
// (a fast-forward), or the caller knows that it does not.
enum class FastForward : uint8_t { ask, ruled_out };

Result<MergeOutcome> merge_without_checkout(const std::filesystem::path& repo, const std::string& target,
                                            const std::string& change, const Identity& identity,
                                            FastForward ff = FastForward::ask);
// The merges of many (target, change) pairs, each as merge_without_checkout
// makes it with the fast-forward ruled out (the caller knows that no change
// holds its target), from one `merge-tree --write-tree --stdin` for all the
// trees and one `log` for the changes' commit times; each clean merge's
// commit is then written as there. In order of the pairs; none in a place
// the batch did not settle (git failed on the batch or on that commit, an
// answer that does not read as one record per pair, a pair that is not two
// full commit ids): the caller makes that merge alone.
std::vector<std::optional<MergeOutcome>> merges_without_checkout(
    const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& pairs,
    const Identity& identity);

Result<MergeOutcome> merge_with_own_identity(const std::filesystem::path& repo, const std::string& target,
                                             const std::string& change);

// The environment and message of the merge commit of `change` into `target`.
struct MergeCommitSpec {
  EnvPairs env;         // author and committer: identity, dated "@{change time} +0000"
  std::string message;  // "Merge {change:12} into {target:12}"
};
Result<MergeCommitSpec> commit_merge(const std::filesystem::path& repo, const std::string& target,
                                     const std::string& change, const Identity& identity);

// Git's raw date form "@{seconds} +0000".
std::string git_raw_date(uint64_t seconds);
// The six author and committer pairs of a commit by `identity` at `date`.
EnvPairs identity_env(const Identity& identity, const std::string& date);

}  // namespace halvorix::zazo
