#pragma once
// Which waiting heads of a train lie below which: for each entry, the other
// entries whose head differs from its own and is an ancestor of it (a move
// stacked on another follows it). The whole set is answered at once from one
// `git rev-list` of the heads above the target's tip, walked in memory; only
// a pair that walk cannot settle (both heads already in the tip) is asked
// through `is_ancestor_cached`. The answer is kept per (repo, target, train
// key) with the heads it was found for, so a pass whose heads did not move
// asks nothing at all. What the walk tells of each head and the tip, and the
// heads found below others, go to the zazo store for its other askers.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/train/train_entry.hpp"

namespace halvorix::daemon {

struct TenantService;

// For each entry, in order, the positions (ascending) of the entries whose
// head differs from its own and is its ancestor: the answers that
// `is_ancestor_cached` gives pair by pair. A head that is not an object id
// is nobody's ancestor and has none.
using HeadsBelow = std::vector<std::vector<size_t>>;

std::shared_ptr<const HeadsBelow> heads_below(TenantService& service, std::string_view repo,
                                              const std::filesystem::path& mirror, std::string_view target,
                                              std::string_view train_key, std::string_view tip,
                                              const std::vector<TrainEntry>& entries);

}  // namespace halvorix::daemon
