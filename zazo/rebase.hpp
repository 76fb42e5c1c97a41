#pragma once
// Replaying a change's commits on top of a target, one by one as a rebase
// does, in the repository and without a work tree: each commit is re-applied
// with "merge-tree --write-tree" against its own parent and re-committed with
// "commit-tree". The replayed commits keep their authors, dates and messages;
// only the committer's name and e-mail become the given identity. Nothing
// comes from the clock, and no ref is written.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "zazo/identity.hpp"
#include "zazo/merge.hpp"

namespace halvorix::zazo {

// `MergeContained` when the change already holds the target; `MergeMerged`
// with the new tip (the target itself when the change adds no commits);
// `MergeConflicts` with the paths of the first commit that does not replay,
// or the one sentence "merge commits in {change:12}: a rebase cannot keep
// them".
Result<MergeOutcome> rebase_onto_target(const std::filesystem::path& repo, const std::string& target,
                                        const std::string& change, const Identity& identity);

}  // namespace halvorix::zazo
