/*
 * Picks one open change per head branch for a repo. changes_by_head filters the open changes by
 * the root of their stack, groups those taken by head branch with that root beside them, and lets
 * choose_head_change settle each group. A group is made only when a change goes into it, so
 * choose_head_change can rely on at least one element.
 */
#include "daemon/service/pass/changes_by_head.hpp"

#include <algorithm>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/plans_step.hpp"

namespace halvorix::daemon {

OpenChange choose_head_change(const Repo& repo, const std::filesystem::path& mirror, std::string_view head_branch,
                              const std::vector<std::pair<OpenChange, std::string>>& group) {
  if (group.size() == 1) return group.front().first;
  std::vector<const std::pair<OpenChange, std::string>*> by_number;
  for (const auto& pair : group) by_number.push_back(&pair);
  std::stable_sort(by_number.begin(), by_number.end(),
                   [](const auto* a, const auto* b) { return a->first.number() < b->first.number(); });
  // One cache serves the whole loop: when the repo reads from its config branch, each turn asks
  // for the same file.
  BranchFileCache cache;
  for (const auto* pair : by_number) {
    const std::string governing = repo.config == ConfigSource::branch ? repo.config_branch : pair->second;
    auto file = branch_file_in_cache(mirror, head_branch, governing, cache);
    if (!file || !*file) continue;
    if ((*file)->file.to == pair->second) return pair->first;
  }
  return by_number.front()->first;
}

std::map<std::string, OpenChange> changes_by_head(const Repo& repo, const std::filesystem::path& mirror,
                                                  const std::vector<OpenChange>& open,
                                                  const std::set<std::string>& targets,
                                                  const std::map<std::string, std::string>& files_to) {
  std::map<std::string, std::vector<std::pair<OpenChange, std::string>>> groups;
  for (const OpenChange& c : open) {
    std::string root = stack_root_branch(c.to(), open, targets);
    const auto own = files_to.find(c.from());
    // With repo targets [dev] and dev's own file naming main, a change from dev into main is taken
    // although main is not listed.
    const bool moving_on = targets.contains(c.from()) && own != files_to.end() && own->second == c.to();
    const bool taken = repo.targets.empty() ||
                       std::find(repo.targets.begin(), repo.targets.end(), root) != repo.targets.end() || moving_on;
    if (taken) groups[c.from()].emplace_back(c, std::move(root));
  }
  std::map<std::string, OpenChange> out;
  for (const auto& [head, group] : groups) out.emplace(head, choose_head_change(repo, mirror, head, group));
  return out;
}

}  // namespace halvorix::daemon
