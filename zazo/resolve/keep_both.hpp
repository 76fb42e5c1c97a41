#pragma once
// Files that grow by additions at one place from every change (changelogs,
// prose): git's line merge settles what it can, and each conflicted hunk is
// handed to a resolver that gives the lines to put in its place or refuses.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::zazo {

// Called per conflicted hunk with the lines produced so far and the hunk's
// base, ours and theirs lines; gives the replacement lines or none.
using ConflictResolver = std::function<std::optional<std::vector<std::string>>(
    const std::vector<std::string>& done, const std::vector<std::string>& base, const std::vector<std::string>& ours,
    const std::vector<std::string>& theirs)>;

// The merged text, or none when any side holds a carriage return, git's
// merge fails or the resolver refuses a hunk.
std::optional<std::string> merge_keep_both_additions(const MergeInput& input, const ConflictResolver& resolver);

// The changelog's resolver: when the hunk's base part is blank, every ours
// line and then each theirs line that ours does not hold; else none.
std::optional<std::vector<std::string>> keep_both_entries(const std::vector<std::string>& done,
                                                          const std::vector<std::string>& base,
                                                          const std::vector<std::string>& ours,
                                                          const std::vector<std::string>& theirs);

}  // namespace halvorix::zazo
