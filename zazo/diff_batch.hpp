#pragma once
// Many diffs from one git: what `git diff <flags> <a> <b>` prints for each of
// several pairs of commits, read from a single `git diff-tree --stdin`.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::zazo {

// What `git diff <flags> <from> <to>` gives through the plain git runner
// (lossy UTF-8, trailing white space removed) for each (from, to) pair, in
// order, all read from one `git diff-tree --stdin -r <flags>`. None when the
// batch cannot stand for the single commands, and the caller then asks them
// one by one: a pair that is not two full commit ids, a `diff.` setting in
// git's configuration (or diff colours forced on), git failing, or an answer
// that does not split into one record per pair beyond doubt (a pair git
// passed over, a path that reads like a record's header).
std::optional<std::vector<std::string>> batched_diffs(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& flags,
                                                      const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether git's configuration as the repository at `dir` sees it leaves
// `git diff` and `git diff-tree` printing the same: no `diff.` setting and no
// colour forced on. Asked once per batch by `batched_diffs`.
bool diff_config_plain(const std::filesystem::path& dir);

}  // namespace halvorix::zazo
