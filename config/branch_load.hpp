#pragma once
// Loading a branch file: the one road from a file's text (or a file at a
// commit of a repository) to a validated BranchFile, refused whole with the
// first rule broken; the order of its checks in waves and its guarded globs.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "config/glob.hpp"

namespace halvorix::config {

// The paths a change may touch only with a person's approval, whatever the
// branch file says.
inline constexpr std::array<std::string_view, 5> kGuardedGlobs{".ci/**", "**/golden/**", "**/goldens/**",
                                                               "**/*.golden", "**/*.snap"};

// The checks in waves: each wave in name order, every check in a later wave
// than the checks it names in `needs` or `after`.
using CheckOrder = std::vector<std::vector<std::string>>;

// The text read as a BranchFile under the configuration reading rules, with
// no further check; the error is the reader's (path, message, position). A
// text with no document reads as an empty one, which lacks `to`.
Result<BranchFile> read_branch_file_yaml(std::string_view text);

// The text read and validated; the first rule broken is the error. A reading
// error comes under the context "branch file".
Result<BranchFile> parse_branch_file(std::string_view text);

// The first look at the raw `on:` mapping: its keys must be event names and
// `on.landed` a list of check names and steps. A text that is not YAML
// passes (the typed read reports it).
Status event_key_precheck(std::string_view text);

// Fails with "the checks' `needs` and `after` form a cycle".
Result<CheckOrder> check_order(const BranchFile& f);

// Every check's `rules`, sorted, each once.
std::vector<std::string> check_rule_globs(const BranchFile& f);
// The built-in guarded globs, the file's `guarded` and check_rule_globs,
// sorted by bytes, each once.
std::vector<std::string> guarded_globs(const BranchFile& f);
// The globs compiled into one set; the first that does not compile is
// "`{}` is not a path glob", caused by the glob's own fault.
Result<GlobSet> compile_path_globs(std::span<const std::string> globs);

// With `on` given: its entries checked against their events, every name an
// entry lists a check, some `move` entry naming a check, and every check
// run by some event (directly or as a check another one needs or comes
// after).
Status check_event_coverage(const BranchFile& f);

// The path of a branch's file in the tree: ".ci/<branch>.yaml".
std::string branch_file_path(std::string_view branch);

// The bytes of `.ci/<branch>.yaml` at a commit of the repository in
// `repo_dir`; none when the commit has no such file.
Result<std::optional<std::string>> branch_file_text_at(const std::filesystem::path& repo_dir, std::string_view commit,
                                                        std::string_view branch);
// The files of several branches at a commit, read by one git: each text, or
// none when the file is not there, cannot be read or the branch name is not
// one a file can have.
std::vector<std::optional<std::string>> branch_file_texts_at(const std::filesystem::path& repo_dir,
                                                             std::string_view commit,
                                                             const std::vector<std::string>& branches);
// The branch file at a commit, read and validated; a file that is not there
// is "{commit} has no .ci/{branch}.yaml"; a file that does not load fails
// under the context "{commit}:.ci/{branch}.yaml".
Result<BranchFile> load_branch_file_at(const std::filesystem::path& repo_dir, std::string_view commit,
                                       std::string_view branch);

// The branch names of a listing of `.ci/` (`git ls-tree --name-only <rev>
// .ci/`): each line (cut at "\n", a "\r" before it dropped) that begins with
// ".ci/" and ends with ".yaml" gives the text between the two (empty for
// ".ci/.yaml"); the repo file's name "repo" is left out; other lines give
// nothing. The lines may come whole or as a list of paths.
std::vector<std::string> ci_branch_names(std::string_view listing);
std::vector<std::string> ci_branch_names(const std::vector<std::string>& paths);
// The same over a recursive listing (`ls-tree -r`), "repo" kept: a nested
// ".ci/a/b.yaml" gives "a/b".
std::vector<std::string> ci_paths_branch_names(std::string_view listing);

}  // namespace halvorix::config
