#pragma once
// Reading a repository's objects without a work tree: names turned into
// object ids, files read at a revision, a revision's files with a key of
// their content, the paths two revisions differ in, and which names are
// commits. Reads of many names or files feed git one batch on standard input
// and fall back to one git per item where the batch's line protocol cannot
// carry an item or the batch goes wrong.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::zazo {

// One file of a tree listing: its path exactly as git prints it, and a key
// of its content: the blob id for mode 100644, else the id, a blank and the
// mode (equal keys: same content and mode).
struct TreeEntry {
  std::string path;
  std::string key;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// One entry per name, in order: its object id or its own failure. A name is
// tried as "refs/remotes/origin/<name>", then "refs/heads/<name>", then as
// written; all three missing gives "`{name}` names no commit". Never fails as
// a whole; one git run for every name without a line break.
std::vector<Result<std::string>> resolve_names(const std::filesystem::path& dir, const std::vector<std::string>& names);
// The single entry of `resolve_names` for one name.
Result<std::string> resolve_name(const std::filesystem::path& dir, std::string_view name);
// The same candidates, one `rev-parse --verify --quiet` each.
Result<std::string> rev_parse_commit(const std::filesystem::path& dir, std::string_view name);

// The file's text at the revision (trailing white space removed), or none
// for any failure.
std::optional<std::string> git_show_file(const std::filesystem::path& dir, std::string_view revision,
                                         std::string_view path);
// The file's text; none when the path is not in the revision's tree; a
// failure when it is there but cannot be shown, or the listing fails.
Result<std::optional<std::string>> git_show_file_if_present(const std::filesystem::path& dir,
                                                            std::string_view revision, std::string_view path);
// One entry per path, as `git_show_file` would give it, read in one batch.
std::vector<std::optional<std::string>> git_show_files(const std::filesystem::path& dir, std::string_view revision,
                                                       const std::vector<std::string>& paths);
// The blob of each object name asked ("{commit}:{path}" and the like), read
// in one hardened `cat-file --batch` as `cat-file blob` reads it alone: its
// text with trailing white space removed, none for a name that is missing
// or no blob. None as a whole when a name holds a line break or the answer
// cannot be read to its end.
std::optional<std::map<std::string, std::optional<std::string>>> blob_texts(const std::filesystem::path& dir,
                                                                            const std::vector<std::string>& names);
// Every file of the revision's whole tree, in git's order.
Result<std::vector<TreeEntry>> ls_tree_entries(const std::filesystem::path& dir, std::string_view revision);
// The paths that differ between two revisions, in git's order.
Result<std::vector<std::string>> diff_names(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// The tree id of a commit, as `rev-parse {commit}^{tree}` prints it. What a
// commit named by its full id holds never changes: its tree is kept by that
// id once read (bounded), and asked of no git again. Any other name is asked
// each time.
Result<std::string> commit_tree_id(const std::filesystem::path& dir, std::string_view commit);

// The names of the set that are commits in the repository; empty when git
// cannot be run (and without running git for an empty set).
std::set<std::string> existing_commits(const std::filesystem::path& dir, const std::set<std::string>& names);

// The commits on the branch that `base` does not reach (`rev-list
// {base}..refs/heads/{branch}`): a base that is a full commit id is used as
// it is, any other names a branch; none when git fails.
std::optional<std::set<std::string>> branch_commits_since(const std::filesystem::path& dir, std::string_view base,
                                                          std::string_view branch);
// Every commit of the branch (`rev-list refs/heads/{branch}`); none when git
// fails.
std::optional<std::set<std::string>> branch_commits(const std::filesystem::path& dir, std::string_view branch);

}  // namespace halvorix::zazo
