/*
 * Finds the open work items that no longer hold, remembers per branch why and since when, and
 * records how long each had been stale once that ends. `watch_stale_work` drives it: it asks
 * `stale_reason` about each item, which hands `stale_work_reason` the service's own mirror
 * lookups, and compares the answers with the shared `stale_work` table. The table maps (repo,
 * branch) to (start time, reason) and is locked only when something differs. Ended durations go to
 * the store after that lock is released.
 */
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
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_stale_work {

std::string first10(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(s.size(), 10))); }

}  // namespace detail_stale_work

std::optional<std::string> branch_head(const std::filesystem::path& mirror, std::string_view branch) {
  auto named = zazo::resolve_name(mirror, fmt::format("refs/heads/{}", branch));
  if (!named) return std::nullopt;
  return std::move(*named);
}

bool is_merged_into(const std::filesystem::path& mirror, std::string_view commit, std::string_view target) {
  const std::optional<std::string> tip = branch_head(mirror, target);
  if (!tip) return false;
  // git answers `--is-ancestor` by its exit status, so only whether the call succeeded matters,
  // not its output. A commit is its own ancestor, so a head equal to the target's tip counts as
  // merged.
  return zazo::run_git(mirror, {"merge-base", "--is-ancestor", std::string(commit), *tip}).has_value();
}

// The first reason found wins, in the order merged, closed, moved. A closed change whose head has
// landed is thus reported as merged.
std::optional<std::string> stale_work_reason(const Work& work, const std::vector<OpenChange>& listed,
                                             const std::vector<MoveView>& moves, const BranchHeadFn& branch_head,
                                             const MergedIntoFn& is_merged_into) {
  using detail_stale_work::first10;
  if (work.head.empty()) return std::nullopt;
  if (!work.to.empty() && is_merged_into(work.head, work.to))
    return fmt::format("its head {} has merged into {}", first10(work.head), work.to);
  const OpenChange* change = nullptr;
  // Changes from forks are passed over because a fork's branch may bear the same name as one in
  // this repo.
  for (const OpenChange& c : listed)
    if (!c.fork() && c.from() == work.from) {
      change = &c;
      break;
    }
  const MoveView* move = nullptr;
  for (const MoveView& m : moves)
    if (m.from == work.from) {
      move = &m;
      break;
    }
  // A closed change with a move in another state, such as red, gives no reason here and goes on to
  // the head comparison below.
  if (!change) {
    if (!move) return "its change is closed and no move is open from its branch";
    if (move->state == "gone" || move->state == "landed" || move->state == "superseded")
      return fmt::format("its move is {} and its change is closed", move->state);
  }
  std::string head;
  if (change && !change->head().empty()) {
    head = change->head();
  } else {
    std::optional<std::string> tip = branch_head(work.from);
    // With no head to compare, the item is left as holding rather than called stale on a guess.
    if (!tip) return std::nullopt;
    head = std::move(*tip);
  }
  if (head == work.head || work.pushed) return std::nullopt;
  return fmt::format("its branch has moved to {} and the item is still for {}", first10(head), first10(work.head));
}

std::optional<std::string> stale_reason(TenantService& service, const Work& work, const std::vector<OpenChange>& listed,
                                        const std::vector<MoveView>& moves, const std::filesystem::path& mirror) {
  auto head_of = [&](std::string_view branch) -> std::optional<std::string> {
    // The answer has two layers, and an empty one at either level becomes none. The merge test
    // then says false and the head comparison gives no reason.
    auto tip = branch_head_sha(service, work.repo, mirror, branch);
    if (!tip || !*tip) return std::nullopt;
    return **tip;
  };
  auto merged = [&](std::string_view commit, std::string_view target) {
    const std::optional<std::string> tip = head_of(target);
    return tip && is_ancestor_cached(service, work.repo, mirror, commit, *tip);
  };
  return stale_work_reason(work, listed, moves, head_of, merged);
}

std::vector<uint64_t> appended_stale_durations(std::optional<std::string_view> file, const std::vector<uint64_t>& more) {
  std::vector<uint64_t> all;
  // The file read as the alarms read it.
  if (file)
    if (auto read = alarms::stale_work_samples(std::string(*file))) all = std::move(*read);
  all.insert(all.end(), more.begin(), more.end());
  // The newest are at the end, so the front is cut: 49 kept and 3 more make 52, and the first 2
  // go.
  if (all.size() > 50) all.erase(all.begin(), all.end() - 50);
  return all;
}

void watch_stale_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  const seam::TenantStore store = service.tenant_store();
  auto works = read_work_dir(store, fmt::format("open-work/{}/", store::repo_record_dir(repo.repo)));
  // The listed changes are copied out only for open work to ask about.
  const std::vector<OpenChange> listed =
      works && !works->empty() ? listed_changes_of(service, repo.repo) : std::vector<OpenChange>{};
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // One reason per branch: `emplace` keeps the first when two items share a branch. The sorted
  // order lets `same_entries` walk this map in step with the table.
  std::map<std::string, std::string> stale;
  if (works)
    for (const Work& w : *works)
      if (w.repo == repo.repo)
        if (auto why = stale_reason(service, w, listed, moves, mirror)) stale.emplace(w.from, std::move(*why));
  // The table is written only when the repo's entries are to change: one
  // gone, one new, or a reason that differs.
  const auto same_entries = [&](const auto& table) {
    auto it = table.lower_bound({repo.repo, ""});
    for (const auto& [branch, why] : stale) {
      if (it == table.end() || it->first.first != repo.repo || it->first.second != branch ||
          it->second.second != why)
        return false;
      ++it;
    }
    // Entries left over for the repo count as a difference. With a and b in the table and only a
    // stale now, the loop passes a and this finds b still there.
    return it == table.end() || it->first.first != repo.repo;
  };
  // This read only settles whether to go on; the loops below decide again, entry by entry, under
  // the lock.
  if (same_entries(*repo_tables(service).stale_work.read())) return;
  // Now stamps what is written: the clock is read only when the table is.
  const uint64_t now = work_now(service);
  std::vector<uint64_t> durations;
  {
    auto table = repo_tables(service).stale_work.lock();
    for (auto it = table->lower_bound({repo.repo, ""}); it != table->end() && it->first.first == repo.repo;) {
      if (stale.contains(it->first.second)) {
        ++it;
        continue;
      }
      // An entry stale since 1000 and ended at 1600 adds 600. A clock that stepped back gives 0
      // instead of wrapping round.
      durations.push_back(now > it->second.first ? now - it->second.first : 0);
      it = table->erase(it);
    }
    for (auto& [branch, why] : stale) {
      // `try_emplace` leaves an existing entry alone, so its start time survives a change of
      // reason. `why` is passed without a move so that it is still whole for the assignment below.
      auto [it, fresh] = table->try_emplace({repo.repo, branch}, now, why);
      if (!fresh) it->second.second = std::move(why);
    }
  }
  if (durations.empty()) return;
  auto bytes = seam::store_read(store, kStaleWorkKey);
  // `file` is a view into `bytes`, which must stay alive until the new list is built.
  std::optional<std::string_view> file;
  if (bytes && *bytes) file = **bytes;
  (void)seam::store_write(store, kStaleWorkKey, base::to_json(appended_stale_durations(file, durations)));
}

}  // namespace halvorix::daemon
