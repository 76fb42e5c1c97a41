/*
 * Builds the release listings shown for a tenant: which landed commits formed a release, when each
 * went live, and which series the repos' branch files define. tenant_releases reads landings and
 * goal landings, landed_live_times matches them with the daemon's own swap records, and
 * releases_from_records groups it all by repo, branch and commit into JSON rows, newest first. The
 * two functions that work on records alone take their input as arguments and read no storage.
 * release_series_list is separate and reads only configuration. Unreadable input mostly shortens
 * the result instead of raising an error.
 */
#include "daemon/service/landed/releases_view.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "config/branch_load.hpp"
#include "config/event_checks.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_releases_view {

using json = nlohmann::json;
using ReleaseKey = std::tuple<std::string, std::string, std::string>;  // repo, to, commit

// Goals that landed in the same commit share one group. `landed` is the earliest of their times,
// and the set keeps the change numbers sorted and without repeats.
struct ReleaseGroup {
  uint64_t landed = 0;
  std::set<uint64_t> changes;
};

// The steps of a landing record as the record holds them.
json steps_of(const Landing& landing) {
  // Parsing is told not to throw; a text that does not parse gives a discarded value, which is no
  // object and so ends as an empty array.
  const json record = json::parse(landing_json(landing), nullptr, false);
  return record.is_object() && record.contains("steps") ? record["steps"] : json::array();
}

// The version a landing's release step published: the first step named
// "release…", its detail up to " published", trimmed, without leading "v".
std::optional<std::string> published_version(const Landing& landing) {
  for (const StepRun& step : landing.steps) {
    if (!step.step.starts_with("release")) continue;
    std::string_view text = step.detail;
    // "v1.4.2 published; ..." becomes "1.4.2". Without " published" in the detail, find gives npos
    // and the whole text is kept.
    text = base::trim_unicode_space(text.substr(0, text.find(" published")));
    while (text.starts_with('v')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> text_at(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace detail_releases_view

std::vector<LiveRecord> live_records_from_swaps(const std::vector<nlohmann::json>& swaps, std::string_view repo,
                                                const std::vector<Landing>& landings,
                                                const std::vector<GoalLanding>& goals) {
  using namespace detail_releases_view;
  // Each landed commit of the repo once, with the version its tip released.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> commits;  // (to, commit) -> version
  // A goal's commit enters without a version and can then be matched by commit id only. A landing
  // whose tip is the same commit fills in the version below.
  for (const GoalLanding& g : goals)
    if (g.repo == repo && !g.commit.empty()) commits.try_emplace({g.to, g.commit});
  for (const Landing& l : landings)
    if (l.repo == repo && !l.tip.empty()) commits[{l.to, l.tip}] = published_version(l);
  std::vector<LiveRecord> out;
  for (const json& swap : swaps) {
    // A swap that was rolled back, or that has no live time yet, did not put a release live.
    if (!swap.is_object() || (swap.contains("rolled_back") && swap["rolled_back"] == true)) continue;
    auto live = swap.find("live_at");
    if (live == swap.end() || !live->is_number_unsigned()) continue;
    const std::optional<std::string> commit = text_at(swap, "commit");
    std::optional<std::string> version = text_at(swap, "version");
    if (!version) version = text_at(swap, "to");
    auto landed = swap.find("landed_at");
    // Zero stands for an unknown landing time; releases_from_records then uses the group's own.
    const uint64_t landed_at = landed != swap.end() && landed->is_number_unsigned() ? landed->get<uint64_t>() : 0;
    // One swap yields a record for each branch and commit it matches. Both versions must be
    // present to be compared, so two missing ones do not count as equal.
    for (const auto& [key, released] : commits)
      if ((commit && *commit == key.second) || (version && released && *version == *released))
        out.push_back(LiveRecord{std::string(repo), key.first, key.second, landed_at, live->get<uint64_t>()});
  }
  return out;
}

std::vector<LiveRecord> landed_live_times(TenantService& service, const std::vector<Landing>& landings,
                                          const std::vector<GoalLanding>& goals) {
  auto channel = read_update_channel(service.home);
  // Swap records tell only about this daemon's own updates, so they are used just when its channel
  // follows a repo of this very tenant and not a URL.
  if (!channel || !*channel || (*channel)->url || (*channel)->tenant != service.tenant) return {};
  std::vector<nlohmann::json> swaps = swap_log_lines(service.home);
  // The current update record is added to the logged ones. A swap found in both does no harm,
  // since only the earliest live time per commit is used later.
  if (auto text = base::read_file_if_exists(service.home / "update.json"); text && *text) {
    auto record = nlohmann::json::parse(**text, nullptr, false);
    if (record.is_object()) swaps.push_back(std::move(record));
  }
  return live_records_from_swaps(swaps, (*channel)->repo, landings, goals);
}

nlohmann::json releases_from_records(const std::vector<Landing>& landings, const std::vector<GoalLanding>& goals,
                                     const std::vector<LiveRecord>& lives, uint64_t from) {
  using namespace detail_releases_view;
  // A branch counts as releasing once it has a landing record; goals that landed on other branches
  // are left out.
  std::set<std::pair<std::string, std::string>> releasing;
  for (const Landing& l : landings) releasing.emplace(l.repo, l.to);
  std::map<ReleaseKey, ReleaseGroup> groups;
  for (const GoalLanding& g : goals) {
    if (g.at < from || g.commit.empty() || !releasing.contains({g.repo, g.to})) continue;
    auto [it, fresh] = groups.try_emplace(ReleaseKey{g.repo, g.to, g.commit}, ReleaseGroup{g.at, {}});
    // Goals may come in any order: with times 100 and then 90 for one commit, the group ends at
    // 90.
    if (!fresh) it->second.landed = std::min(it->second.landed, g.at);
    if (g.change) it->second.changes.insert(*g.change);
  }
  // Adds landings that no goal accounts for, with an empty change set. try_emplace leaves an
  // existing group alone, so times taken from goals win.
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
    const LiveRecord* first_live = nullptr;
    for (const LiveRecord& l : lives)
      if (l.repo == repo && l.to == to && l.commit == commit && (!first_live || l.live < first_live->live))
        first_live = &l;
    if (first_live) {
      const uint64_t landed = first_live->landed != 0 ? first_live->landed : group.landed;
      row["live"] = first_live->live;
      // The times are unsigned, so a live time before the landing would wrap to a huge number.
      // Landed 500 and live 620 give 120; landed 620 and live 500 give 0.
      row["landed_to_live_secs"] = first_live->live > landed ? first_live->live - landed : 0;
    }
    auto tip = std::find_if(landings.begin(), landings.end(),
                            [&](const Landing& l) { return l.repo == repo && l.to == to && l.tip == commit; });
    if (tip != landings.end()) row["steps"] = steps_of(*tip);
    rows.emplace_back(group.landed, std::move(row));
  }
  // The stable sort keeps releases of the same second in key order, so the output does not shift
  // between calls.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  for (auto& [at, row] : rows) out.push_back(std::move(row));
  return out;
}

nlohmann::json tenant_releases(TenantService& service, uint64_t from) {
  // Landings are read without the time limit and filtered later, because older ones still show
  // which branches release.
  const std::vector<Landing> landings = tenant_landings(service);
  const std::vector<GoalLanding> goals = read_goal_landings(service, from);
  return releases_from_records(landings, goals, landed_live_times(service, landings, goals), from);
}

nlohmann::json release_series_list(TenantService& service) {
  nlohmann::json out = nlohmann::json::array();
  auto repos = load_repos(service.tenant_store());
  if (!repos) return out;
  constexpr std::string_view kDir = ".ci/", kExt = ".yaml";
  for (const Repo& repo : *repos) {
    for (const std::string& path : ci_files_on_target(service, repo)) {
      // ".ci/main.yaml" gives "main". The length test drops a bare ".ci/.yaml", whose name would
      // be empty.
      if (!path.starts_with(kDir) || !path.ends_with(kExt) || path.size() <= kDir.size() + kExt.size()) continue;
      const std::string name = path.substr(kDir.size(), path.size() - kDir.size() - kExt.size());
      if (name == "repo") continue;  // the repo file, not a branch file
      auto text = read_ci_file_on_target(service, repo, name);
      // A file that cannot be read or parsed is passed over, so one broken branch file does not
      // hide the series of the others.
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
