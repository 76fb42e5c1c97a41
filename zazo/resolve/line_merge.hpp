#pragma once
// Three-way line merges through git's "merge-file": the plain run on three
// texts, and the run with long markers cut into clean and conflicted hunks.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorix::zazo {

struct CleanHunk {
  std::vector<std::string> lines;  // never empty
  bool operator==(const CleanHunk&) const = default;
};
struct ConflictHunk {
  std::vector<std::string> base;
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  bool operator==(const ConflictHunk&) const = default;
};
using Hunk = std::variant<CleanHunk, ConflictHunk>;

// Runs "git merge-file {args} ours base theirs" on three texts written to a
// fresh temporary folder "halvorix-merge-XXXXXX"; gives git's standard output
// when it exited normally below 128 (its code is the number of conflicts) and
// the output is UTF-8; none on any other outcome.
std::optional<std::string> run_git_merge_file(const std::vector<std::string>& args, std::string_view base,
                                              std::string_view ours, std::string_view theirs);

// The three-way merge of the texts as hunks, in file order; none when git
// fails, when an input holds one of the 41-character marker lines, or when
// the output cannot be read back.
std::optional<std::vector<Hunk>> merge_file_three_way(std::string_view base, std::string_view ours,
                                                      std::string_view theirs);

}  // namespace halvorix::zazo
