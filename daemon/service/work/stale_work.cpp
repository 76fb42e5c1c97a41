#include "daemon/service/work/stale_work.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/work_state.hpp"
#include "seam/store.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_stale_work {

std::string first10(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(s.size(), 10))); }

}  // namespace detail_stale_work

std::optional<std::string> stale_reason(TenantService& service, const Work& work, const std::vector<OpenChange>& listed,
                                        const std::vector<MoveView>& moves, const std::filesystem::path& mirror) {
  using detail_stale_work::first10;
  if (work.head.empty()) return std::nullopt;
  if (!work.to.empty()) {
    auto tip = branch_head_sha(service, work.repo, mirror, work.to);
    if (tip && *tip && is_ancestor_cached(service, work.repo, mirror, work.head, **tip))
      return fmt::format("its head {} has merged into {}", first10(work.head), work.to);
  }
  const OpenChange* change = nullptr;
  for (const OpenChange& c : listed)
    if (c.from() == work.from && !c.fork()) {
      change = &c;
      break;
    }
  const MoveView* move = nullptr;
  for (const MoveView& m : moves)
    if (m.from == work.from) {
      move = &m;
      break;
    }
  if (move && !change && (move->state == "gone" || move->state == "landed" || move->state == "superseded"))
    return fmt::format("its move is {} and its change is closed", move->state);
  if (!move && !change) return "its change is closed and no move is open from its branch";
  std::string head;
  if (change) {
    head = change->head();
  } else {
    auto tip = branch_head_sha(service, work.repo, mirror, work.from);
    if (!tip || !*tip) return std::nullopt;
    head = **tip;
  }
  if (head.empty() || head == work.head || work.pushed) return std::nullopt;
  return fmt::format("its branch has moved to {} and the item is still for {}", first10(head), first10(work.head));
}

std::vector<uint64_t> appended_stale_durations(std::optional<std::string_view> file, const std::vector<uint64_t>& more) {
  std::vector<uint64_t> all;
  // The file read as the alarms read it.
  if (file)
    if (auto read = alarms::stale_work_samples(std::string(*file))) all = std::move(*read);
  all.insert(all.end(), more.begin(), more.end());
  if (all.size() > 50) all.erase(all.begin(), all.end() - 50);
  return all;
}

void watch_stale_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  const std::vector<OpenChange> listed = listed_changes_of(service, repo.repo);
  const uint64_t now = work_now(service);
  const seam::TenantStore store = service.tenant_store();
  auto works = read_work_dir(store, fmt::format("open-work/{}/", store::repo_record_dir(repo.repo)));
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  std::map<std::string, std::string> stale;
  if (works)
    for (const Work& w : *works)
      if (w.repo == repo.repo)
        if (auto why = stale_reason(service, w, listed, moves, mirror)) stale.emplace(w.from, std::move(*why));
  std::vector<uint64_t> durations;
  {
    auto table = repo_tables(service).stale_work.lock();
    for (auto it = table->lower_bound({repo.repo, ""}); it != table->end() && it->first.first == repo.repo;) {
      if (stale.contains(it->first.second)) {
        ++it;
        continue;
      }
      durations.push_back(now > it->second.first ? now - it->second.first : 0);
      it = table->erase(it);
    }
    for (auto& [branch, why] : stale) {
      auto [it, fresh] = table->try_emplace({repo.repo, branch}, now, why);
      if (!fresh) it->second.second = std::move(why);
    }
  }
  if (durations.empty()) return;
  auto bytes = seam::store_read(store, kStaleWorkKey);
  std::optional<std::string_view> file;
  if (bytes && *bytes) file = **bytes;
  (void)seam::store_write(store, kStaleWorkKey, base::to_json(appended_stale_durations(file, durations)));
}

}  // namespace halvorix::daemon
