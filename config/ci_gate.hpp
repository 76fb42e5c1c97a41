#pragma once
// The gate of a change that edits its branch files under `.ci/`: the branch
// file its checks run under (its checks and run settings, the target's queue
// settings), what it adds, removes and alters, and the withheld-secrets note
// on the checks that must run without secrets until a code owner approves.
// Beside it the one-line description of such a change. Pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/branch_file.hpp"

namespace halvorix::config {

enum class PathChange : uint8_t { added, modified, deleted };

// A path under `.ci/` a change touches, and how.
struct ChangedPath {
  std::string path;
  PathChange status = PathChange::modified;
  friend bool operator==(const ChangedPath&, const ChangedPath&) = default;
};
// The change of a name-status letter: A added, D deleted, anything else
// modified.
PathChange path_change_of_letter(std::string_view letter);

struct GatedBranchFile {
  BranchFile effective;
  std::vector<std::string> adds;
  std::vector<std::string> removes;
  std::vector<std::string> changes;
  std::vector<std::string> setup_changes;  // setting names, then other `.ci/` paths
};

// Compares the target's branch file (`current`, and `base` parsed afresh
// from its text) with the change's (`proposed`); `own_path` is the branch
// file's path (empty when the change has none). Without `approved`, the
// checks that must run without secrets carry the withheld-secrets note among
// their inputs.
GatedBranchFile gate_ci_change(const BranchFile& current, const BranchFile& base, const BranchFile& proposed,
                               std::string_view own_path, const std::vector<ChangedPath>& changed, bool approved);

// Whether the gate found anything in one of its four lists.
bool gate_lists_anything(const GatedBranchFile& g);

// "changes checks: adds a, b / removes c / changes d / changes setup (env)".
std::string describe_branch_file_change(const GatedBranchFile& g);
// Every check of `file` when the setup changed; else the added then the
// changed checks.
std::vector<std::string> checks_touched_by_change(const GatedBranchFile& g, const BranchFile& file);

}  // namespace halvorix::config
