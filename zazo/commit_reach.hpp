#pragma once
// What plain git output says about commits and paths, and one question over
// sets: which boundary commits each head of a `rev-list` walk reaches, which
// sets hold others whole, and the paths of a name-status diff. No command is
// run here: the caller runs git and hands the text over. Called by the zazo
// store (merge bases), the planner, the repo and moot steps and the flow step.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::zazo {

// For each head, the boundary commits its history reaches, in byte order,
// from what `git rev-list --parents --boundary --topo-order --reverse <heads>
// --not <excluded>` printed. A head the listing does not name maps to itself
// alone (it is already on the excluded side); a head named but reaching no
// boundary commit maps to nothing. A head given twice has one entry.
std::map<std::string, std::vector<std::string>> boundary_commits_per_head(const std::vector<std::string>& heads,
                                                                          std::string_view listing);

// Every (container, contained) pair of positions whose contained set is a
// non-empty subset of the container's; an absent entry is neither.
std::vector<std::pair<size_t, size_t>> contained_set_pairs(const std::vector<std::optional<std::set<std::string>>>& sets);

// The paths a `git diff --name-status --no-renames` listing names, and the
// top-level directories in which it deletes a file.
struct NameStatusPaths {
  std::set<std::string> paths;
  std::set<std::string> deleted_dirs;
  friend bool operator==(const NameStatusPaths&, const NameStatusPaths&) = default;
};
NameStatusPaths parse_name_status(std::string_view listing);

}  // namespace halvorix::zazo
