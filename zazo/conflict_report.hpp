#pragma once
// What an author is shown of a conflict, without anybody opening a checkout:
// excerpts of the conflict regions of each file and what each side changed
// since the merge base, every text bounded in size.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::zazo {

struct ConflictReport {
  std::vector<std::string> conflicted;  // the conflicted paths, as given
  std::vector<std::string> touched;     // the second list the caller gave
  std::string excerpts;                 // conflict regions of the first 20 files
  std::string target_diff;              // merge base to the target's head, conflicted paths only
  std::string change_diff;              // merge base to the change's head, conflicted paths only
  std::string merge_base;               // empty when none was found
  std::string note;                     // left empty here
  bool operator==(const ConflictReport&) const = default;
};

// A file's text as the merge left it, markers included; the empty text when
// it cannot be read.
using FileReader = std::function<std::string(const std::string& path)>;

// Texts longer than this many bytes are cut at a line boundary.
inline constexpr size_t kCutBytes = 12000;
// Files whose conflict regions are excerpted.
inline constexpr size_t kExcerptFiles = 20;

// The report of a merge of `change_head` and `target_head` made in the
// mirror without a work tree.
Result<ConflictReport> merge_tree_probe(const std::filesystem::path& repo_dir, const std::string& change_head,
                                        const std::string& target_head, std::vector<std::string> conflicted,
                                        std::vector<std::string> touched);

// The report from files read through `reader`; git failures leave parts empty.
ConflictReport conflict_report(const std::filesystem::path& dir, const FileReader& reader,
                               const std::string& change_head, const std::string& target_head,
                               std::vector<std::string> conflicted, std::vector<std::string> touched);

// The excerpt of one file's conflict regions with three lines of context.
std::string conflict_excerpt(std::string_view text);

// The text, cut to 12,000 bytes at a line boundary with a note of its size.
std::string cut_text(std::string_view text);

// The paths that the merge base of the two commits does not have (all of
// them when there is no merge base).
std::vector<std::string> paths_new_since_base(const std::filesystem::path& repo_dir, const std::string& commit_a,
                                              const std::string& commit_b, const std::vector<std::string>& paths);

// A reader of files under `root` that reads regular files only: a symbolic
// link, at the end or along the way, reads as the empty text.
FileReader work_tree_reader(std::filesystem::path root);

}  // namespace halvorix::zazo

template <>
struct halvorix::base::Shape<halvorix::zazo::ConflictReport> {
  using R = halvorix::zazo::ConflictReport;
  static constexpr std::string_view name = "ConflictReport";
  static constexpr auto keys = KeyList{key("conflicted", &R::conflicted), key("touched", &R::touched),
                                          key("excerpts", &R::excerpts),     key("target_diff", &R::target_diff),
                                          key("change_diff", &R::change_diff), key("merge_base", &R::merge_base),
                                          key("note", &R::note)};
};
