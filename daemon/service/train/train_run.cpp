#include "daemon/service/train/train_run.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/json_read.hpp"
#include "core/train_selection.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_refs.hpp"

namespace halvorix::daemon {

Status run_train(TenantService& service, const TrainPass& pass, const std::vector<TrainEntry>& entries,
                 std::vector<MoveView>& views) {
  const Repo& repo = pass.repo;
  const std::string& name = repo.repo;

  // 1. The trains, by (to, train key), entries in the order received. A
  // repo with one train (the usual case) steps the entries as given; only
  // several trains are parted into lists of their own.
  std::map<std::pair<std::string, std::string>, std::vector<TrainEntry>> trains;
  const bool one_train =
      !entries.empty() && std::all_of(entries.begin(), entries.end(), [&](const TrainEntry& e) {
        return e.to == entries.front().to && e.train_key == entries.front().train_key;
      });
  if (one_train) trains[{entries.front().to, entries.front().train_key}];
  else
    for (const TrainEntry& e : entries) trains[{e.to, e.train_key}].push_back(e);
  const auto list_of = [&](const std::pair<std::string, std::string>& k) -> const std::vector<TrainEntry>& {
    return one_train ? entries : trains.at(k);
  };
  std::set<std::string> targets;
  for (const auto& [k, list] : trains) targets.insert(k.first);

  // 2. Targets the cache holds for the repo that have no train now.
  std::set<RepoTarget> current;
  for (const std::string& t : targets) current.emplace(name, t);
  // Only the repo's own range of the tenant-wide cache is looked at.
  const auto cached_without_train = [&](const std::map<RepoTarget, std::vector<std::string>>& cache) {
    std::set<RepoTarget> cached;
    for (auto it = cache.lower_bound(RepoTarget{name, ""}); it != cache.end() && it->first.first == name; ++it)
      cached.insert(cached.end(), it->first);
    return core::seconds_of_pairs_except(cached, name, current);
  };
  std::vector<std::string> gone;
  {
    auto cache = service.train_lists.read();
    gone = cached_without_train(*cache);
  }
  for (const std::string& t : gone) {
    save_train_list(service, name, t, {});
    clear_train_refs(service, repo, t);
  }

  // 3. Targets whose train refs records still list refs.
  const seam::TenantStore store = service.tenant_store();
  if (auto keys = seam::store_list(store, "state/trainrefs/" + path_key(name) + "/")) {
    for (const std::string& k : *keys) {
      auto bytes = seam::store_read(store, k);
      if (!bytes || !*bytes) continue;
      auto record = base::from_json_bytes<Published>(**bytes);
      if (!record) continue;
      if (!record->refs.empty() && !targets.contains(record->to)) clear_train_refs(service, repo, record->to);
    }
  }

  // 4. The cache keeps only current targets, and the lists of other targets
  // the store holds as they are: such an entry is what reading the list
  // again would put back, so it stays rather than going and coming back.
  {
    std::vector<std::string> stale;
    {
      std::vector<std::pair<std::string, std::vector<std::string>>> cached;
      {
        auto cache = service.train_lists.read();
        for (const std::string& t : cached_without_train(*cache)) cached.emplace_back(t, cache->at({name, t}));
      }
      for (const auto& [t, list] : cached)
        if (stored_train_list(service, name, t) != list) stale.push_back(t);
    }
    if (!stale.empty()) {
      auto cache = service.train_lists.lock();
      for (const std::string& t : stale) cache->erase({name, t});
    }
  }

  // 5. Batch jobs of trains that no longer exist.
  cancel_jobs_where(
      service, name,
      [&](const TrainJobLook& j) {
        if (!j.batch) return false;
        if (!j.train_key) return !targets.contains(j.target);
        return !trains.contains({j.target, *j.train_key});
      },
      kNothingLeft, "nothing is left in its merge queue");

  // 6. The trains in priority order (stable: ties keep (to, key) order). A
  // lone train has no order to find.
  std::vector<std::pair<uint8_t, std::pair<std::string, std::string>>> ordered;
  for (const auto& [k, unused] : trains) {
    uint8_t cls = 3;
    if (trains.size() > 1)
      for (const TrainEntry& e : list_of(k)) {
        cls = std::min(cls, work_priority_class(service, name, e.from));
        if (cls == 0) break;
      }
    ordered.emplace_back(cls, k);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // 7. Step them.
  std::map<std::string, std::vector<std::string>> results;
  std::optional<std::string> failed_target;
  std::optional<Error> failure;
  for (const auto& [cls, k] : ordered) {
    if (failure) break;
    std::set<std::string> siblings;
    for (const auto& [other, list] : trains)
      if (other.first == k.first && other.second != k.second)
        for (const TrainEntry& e : list) siblings.insert(member_text(e.from, e.head));
    auto stepped = train_step(service, pass, k.first, k.second, siblings, list_of(k), views);
    if (!stepped) {
      failed_target = k.first;
      failure = std::move(stepped.error());
      break;
    }
    auto& into = results[k.first];
    into.insert(into.end(), stepped->begin(), stepped->end());
  }

  // 8. The lists, but the failed target's.
  for (const auto& [t, list] : results)
    if (t != failed_target) save_train_list(service, name, t, list);
  if (failure) return fail(std::move(*failure));
  return ok();
}

}  // namespace halvorix::daemon
