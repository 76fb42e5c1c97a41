#pragma once
// What a move as a whole will need of a machine (processors, disk, memory),
// read from the series the store keeps per run key, check name and repo;
// the grouping of waiting checks by the name they share; and whether a
// branch file's checks include a short one. The move judge calls them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/branch_file.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The move whose checks are estimated: its tenant's store, and the two texts
// each check's run key is made of with the check's name (`hashed_run_key`:
// the repo and the branch file's target).
struct MoveEstimateContext {
  const seam::TenantStore& store;
  std::string repo;
  std::string to;
};

// The largest processor figure over the checks, in name order: each check's
// figure under its run key, else under its name, else the tenant-wide one;
// none when no check gives one (no checks at all among them).
std::optional<double> max_check_cpus(const MoveEstimateContext& move,
                                     const std::map<std::string, config::Check>& checks);
// The largest disk figure of the checks (under the run key, else the name);
// when no check has one, the repo's own figure (possibly none).
std::optional<uint64_t> max_check_disk(const MoveEstimateContext& move,
                                       const std::map<std::string, config::Check>& checks);
// As the disk estimate, of the memory series.
std::optional<uint64_t> max_check_memory(const MoveEstimateContext& move,
                                         const std::map<std::string, config::Check>& checks);

// Entries keyed by a name (first of the key) with a check as value: each
// name that ends with " (check {its check})" is grouped under the name
// without that ending with its check; any other name makes (or joins) a
// group of its own, adding no check. Groups in the order their base was
// first met, checks in the order met.
using CheckGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;
CheckGroups group_check_suffixes(const std::map<std::pair<std::string, std::string>, std::string>& entries);

// Whether, walking the names in order, a name the map holds has fewer than
// 120 seconds (exactly 120, or not a number, is not short).
bool has_short_check(const std::vector<std::string>& names, const std::map<std::string, double>& secs);

}  // namespace halvorix::daemon
