#include "daemon/service/work/backlog_retire.hpp"

#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/judgements.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_backlog_retire {

// The source branches of the repo's listed changes; none before the repo's
// changes were first listed.
std::optional<std::set<std::string>> listed_branches(TenantService& service, const std::string& repo) {
  auto listed = repo_tables(service).listed_changes.read();
  auto it = listed->find(repo);
  if (it == listed->end()) return std::nullopt;
  std::set<std::string> out;
  for (const OpenChange& c : it->second) out.insert(c.from());
  return out;
}

// What the judgement reads of a record is the same in both.
bool judged_alike(const Work& a, const Work& b) {
  return a.whose == b.whose && a.head == b.head && a.claimed_by == b.claimed_by && a.kind == b.kind && a.to == b.to;
}

}  // namespace detail_backlog_retire

void retire_backlog(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  using namespace detail_backlog_retire;
  const seam::TenantStore store = service.tenant_store();
  auto listed = read_work_dir(store, fmt::format("open-work/{}/", store::repo_record_dir(repo.repo)));
  // Without open work the listed changes are not asked about.
  if (!listed || listed->empty()) return;
  const std::optional<std::set<std::string>> open = listed_branches(service, repo.repo);
  if (!open) return;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  for (const Work& seen : *listed) {
    if (seen.repo != repo.repo) continue;
    // Judged without the lock (it may run git); a record changed since it
    // was listed is left to the next pass.
    const std::optional<std::string> why =
        judge_backlog_item(seen, work_move(seen, moves), open->contains(seen.from), mirror);
    if (!why) continue;
    const std::string subject = fmt::format("{} {}", seen.repo, seen.from);
    std::optional<Work> work;
    {
      auto held = service.open_work.lock();
      auto again = read_open_work(store, seen.repo, seen.from);
      if (!again || !*again || !judged_alike(**again, seen)) continue;
      work = std::move(**again);
      if (auto closed = close_open_work(store, work->repo, work->from); !closed) {
        service_failed_heal(service, "retired.work", subject, closed.error().to_string());
        continue;
      }
      service_heal(service, "retired.work", subject, *why);
    }
    events::publish_event(service, "work_retired", work->repo, work->from, "retired", *why, std::nullopt,
                          nlohmann::json{{"kind", base::to_word(work->kind)}, {"to", work->to},
                                         {"head", work->head}, {"why", *why}});
  }
}

}  // namespace halvorix::daemon
