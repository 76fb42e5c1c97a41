/*
 * Estimates what a move needs of a machine by taking the largest recorded figure over its checks
 * and falling back to broader records where those are missing. Processors fall back check by
 * check, while disk and memory fall back once for the whole move. The remaining functions work on
 * names alone, grouping them by a shared base or looking for a short check.
 */
#include "daemon/service/judging/move_estimates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/judging_routines.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_move_estimates {

std::vector<EstimatedCheck> estimated(const MoveEstimateContext& move,
                                      const std::map<std::string, config::Check>& checks) {
  std::vector<EstimatedCheck> out;
  for (const auto& [name, check] : checks) out.push_back(EstimatedCheck{name, hashed_run_key(move.repo, move.to, name)});
  return out;
}

}  // namespace detail_move_estimates

// Figures of 2, none and 4 give 4. A NaN is kept only until another figure turns up, so it can be
// the result when no check has a real number.
std::optional<double> max_check_cpus(const MoveEstimateContext& move,
                                     const std::map<std::string, config::Check>& checks) {
  std::optional<double> best;
  // The outer optional tells whether the tenant figure was read and the inner whether there is
  // one, so a missing figure is not looked up again for each check.
  std::optional<std::optional<double>> tenant;  // read once, when a check needs it
  for (const auto& [name, check] : checks) {
    std::optional<double> v = store::read_cpu_samples(move.store, hashed_run_key(move.repo, move.to, name));
    if (!v) v = store::read_cpu_samples(move.store, name);
    if (!v) {
      if (!tenant) tenant = store::typical_cpu(move.store);
      v = *tenant;
    }
    if (!v) continue;
    // A figure that is not a number takes no part in the comparison.
    if (!best || std::isnan(*best)) best = v;
    else if (!std::isnan(*v) && *v > *best) best = v;
  }
  return best;
}

// The repo's figure is a fallback, not a rival: a check's smaller peak is returned even when the
// repo's is larger.
std::optional<uint64_t> max_check_disk(const MoveEstimateContext& move,
                                       const std::map<std::string, config::Check>& checks) {
  if (auto peak = peak_disk(move.store, detail_move_estimates::estimated(move, checks), std::nullopt)) return peak;
  return store::disk_repo_peak(move.store, repo_file_key(move.repo));
}

std::optional<uint64_t> max_check_memory(const MoveEstimateContext& move,
                                         const std::map<std::string, config::Check>& checks) {
  if (auto peak = peak_memory(move.store, detail_move_estimates::estimated(move, checks), std::nullopt)) return peak;
  return store::memory_repo_peak(move.store, repo_file_key(move.repo));
}

// The key "build (check lint)" with value lint puts lint under "build". The ending must name the
// entry's own check, so the same key with value unit stays whole and forms a group with no checks.
CheckGroups group_check_suffixes(const std::map<std::pair<std::string, std::string>, std::string>& entries) {
  CheckGroups groups;
  for (const auto& [key, check] : entries) {
    const std::string& name = key.first;
    const std::string ending = fmt::format(" (check {})", check);
    const bool stripped = name.ends_with(ending);
    std::string base = stripped ? name.substr(0, name.size() - ending.size()) : name;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(base), std::vector<std::string>{});
      // emplace_back may reallocate the vector and invalidate the iterator, so it is taken afresh
      // from the end.
      group = groups.end() - 1;
    }
    if (stripped) group->second.push_back(check);
  }
  return groups;
}

// Names without a recorded time are skipped, so an empty list or an empty map gives false.
bool has_short_check(const std::vector<std::string>& names, const std::map<std::string, double>& secs) {
  for (const std::string& name : names) {
    auto it = secs.find(name);
    if (it != secs.end() && it->second < 120.0) return true;
  }
  return false;
}

}  // namespace halvorix::daemon
