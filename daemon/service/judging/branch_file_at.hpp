#pragma once
// The branch file a move is judged by, read at a chosen commit of the repo's
// mirror (never from a working tree): the branch's own `.ci/<branch>.yaml`,
// else the repo's `.ci/default.yaml`, reduced to the checks the triggering
// event runs. Also the parse error alone, for reporting a broken file, and
// the target's rules re-read at a change's merge base.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "config/event_checks.hpp"

namespace halvorix::daemon {

// A branch file as loaded: where it was read ("{label}:{path}"), the path
// (".ci/<branch>.yaml" or ".ci/default.yaml"), its text, and the file reduced
// to the event's checks.
struct LoadedBranchFile {
  std::string where;
  std::string path;
  std::string text;
  config::BranchFile file;
};

// The path and text found at the revision; none when neither file is there;
// an error when git fails.
Result<std::optional<std::pair<std::string, std::string>>> branch_file_text_at(const std::filesystem::path& mirror,
                                                                               std::string_view revision,
                                                                               std::string_view branch);

// Reads the branch files of the branches at one commit id that are not kept
// yet in one `cat-file --batch`, as `branch_file_text_at` would find them,
// and keeps them by commit, so that each branch's own read after it costs no
// git. A revision that is no full commit id, and any file the batch cannot
// settle, are left to that read.
void keep_branch_files_at(const std::filesystem::path& mirror, std::string_view revision,
                          const std::vector<std::string>& branches);

// The file loaded; nothing there is the configuration error "{repo} has no
// .ci/{branch}.yaml and no .ci/default.yaml", a parse failure the
// configuration error "{path}: {error}".
Result<LoadedBranchFile> load_branch_file_at(const std::filesystem::path& mirror, std::string_view branch,
                                             std::string_view repo, std::string_view revision, std::string_view label,
                                             const config::Event& event);

// (path, "your {path} doesn't parse: {error}") when the file found does not
// parse; nothing for a file that parses, is absent, or cannot be read.
std::optional<std::pair<std::string, std::string>> branch_file_parse_error_at(const std::filesystem::path& mirror,
                                                                              std::string_view revision,
                                                                              std::string_view branch);

// Reads the branch files at each (revision, branch) pair not kept yet, all
// in one `cat-file --batch`, as `branch_file_text_at` would find them, and
// keeps them for the mirror until its next read ahead. Pairs whose revision
// is not a full commit id, and any the batch cannot settle, are left to
// `branch_file_text_at`'s own read.
void read_branch_files_ahead(const std::filesystem::path& mirror,
                             const std::vector<std::pair<std::string, std::string>>& wanted);

// What git's `merge-base` prints for two commits; kept by the pair of full
// commit ids once git said it (the move judging asks it of the target's tip
// and the change's head, in that order).
Result<std::string> cached_merge_base(const std::filesystem::path& mirror, const std::string& tip,
                                      const std::string& head);

// What git's `merge-base` prints for three commits (the target's tip, the
// base a move is judged on and its head, in that order), kept by the three
// full ids once git said it.
Result<std::string> cached_fork_point(const std::filesystem::path& mirror, const std::string& tip,
                                      const std::string& base, const std::string& head);

// Whether commit `a` is in commit `b`'s history, as the merge base kept for
// the pair (both full ids) tells it: `a` is their merge base exactly when it
// is an ancestor of `b`. None when no merge base of the pair is kept.
std::optional<bool> kept_is_ancestor(const std::string& a, const std::string& b);

// Keeps merge bases the caller learned otherwise, each (a, b, the one merge
// base of a and b) by full commit ids, for the judging's `git merge-base a b`
// to find.
void keep_merge_bases(const std::vector<std::array<std::string, 3>>& known);

// The loaded file; when it was read at the target itself, the target's rules
// re-read at the merge base of the
// target and the change when that base is not the target's own commit and
// the re-read comes from the same path. Never fails. `tip`, when given, is
// the target's tip as the caller resolved it for this judging (not asked
// again).
LoadedBranchFile rules_at_merge_base(const std::filesystem::path& mirror, LoadedBranchFile loaded,
                                     std::string_view branch, std::string_view repo, std::string_view target,
                                     std::string_view change, std::string_view revision, const config::Event& event,
                                     const std::optional<std::string>& tip = std::nullopt);

}  // namespace halvorix::daemon
