#include "daemon/service/landed/releases_view.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/branch_load.hpp"
#include "config/event_checks.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_releases_view {

using json = nlohmann::json;
using ReleaseKey = std::tuple<std::string, std::string, std::string>;  // repo, to, commit

struct ReleaseGroup {
  uint64_t landed = 0;
  std::set<uint64_t> changes;
};

// The steps of a landing record as the record holds them.
json steps_of(const Landing& landing) {
  const json record = json::parse(landing_json(landing), nullptr, false);
  return record.is_object() && record.contains("steps") ? record["steps"] : json::array();
}

}  // namespace detail_releases_view

nlohmann::json releases_from_records(const std::vector<Landing>& landings, const std::vector<GoalLanding>& goals,
                                     uint64_t from) {
  using namespace detail_releases_view;
  std::set<std::pair<std::string, std::string>> releasing;
  for (const Landing& l : landings) releasing.emplace(l.repo, l.to);
  std::map<ReleaseKey, ReleaseGroup> groups;
  for (const GoalLanding& g : goals) {
    if (g.at < from || g.commit.empty() || !releasing.contains({g.repo, g.to})) continue;
    auto [it, fresh] = groups.try_emplace(ReleaseKey{g.repo, g.to, g.commit}, ReleaseGroup{g.at, {}});
    if (!fresh) it->second.landed = std::min(it->second.landed, g.at);
    if (g.change) it->second.changes.insert(*g.change);
  }
  for (const Landing& l : landings) {
    const uint64_t at = l.seen != 0 ? l.seen : l.at;
    if (at >= from) groups.try_emplace(ReleaseKey{l.repo, l.to, l.tip}, ReleaseGroup{at, {}});
  }
  std::vector<std::pair<uint64_t, json>> rows;
  for (const auto& [key, group] : groups) {
    const auto& [repo, to, commit] = key;
    json row{{"repo", repo},
             {"to", to},
             {"commit", commit},
             {"landed", group.landed},
             {"changes", json(group.changes)},
             {"live", nullptr},
             {"landed_to_live_secs", nullptr}};
    auto tip = std::find_if(landings.begin(), landings.end(),
                            [&](const Landing& l) { return l.repo == repo && l.to == to && l.tip == commit; });
    if (tip != landings.end()) row["steps"] = steps_of(*tip);
    rows.emplace_back(group.landed, std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  for (auto& [at, row] : rows) out.push_back(std::move(row));
  return out;
}

nlohmann::json tenant_releases(TenantService& service, uint64_t from) {
  return releases_from_records(tenant_landings(service), read_goal_landings(service, from), from);
}

nlohmann::json release_series_list(TenantService& service) {
  nlohmann::json out = nlohmann::json::array();
  auto repos = load_repos(service.tenant_store());
  if (!repos) return out;
  constexpr std::string_view kDir = ".ci/", kExt = ".yaml";
  for (const Repo& repo : *repos) {
    for (const std::string& path : ci_files_on_target(service, repo)) {
      if (!path.starts_with(kDir) || !path.ends_with(kExt) || path.size() <= kDir.size() + kExt.size()) continue;
      const std::string name = path.substr(kDir.size(), path.size() - kDir.size() - kExt.size());
      if (name == "repo") continue;  // the repo file, not a branch file
      auto text = read_ci_file_on_target(service, repo, name);
      if (!text) continue;
      auto file = config::parse_branch_file(*text);
      if (!file || !file->on) continue;
      const std::optional<config::Release> release = config::first_release_step(*file->on);
      if (!release) continue;
      out.push_back(
          {{"repo", repo.repo}, {"from", name}, {"to", file->to}, {"name", release->name}, {"series", release->series}});
    }
  }
  return out;
}

}  // namespace halvorix::daemon
