/*
 * Records a red verdict as open fix work for the change it is charged to, and removes a change's
 * ref from the mirror. charge_red checks the earlier record, keeps the logs and writes the new
 * record under one hold of the open-work lock, so the check and the write belong together. The
 * item is raised after the lock is released, and only if the write succeeded.
 */
#include "daemon/service/work/charge_red.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/raise.hpp"
#include "store/series.hpp"
#include "zazo/ref_updates.hpp"

namespace halvorix::daemon {

void charge_red(TenantService& service, std::string_view target, std::string_view repo,
                const core::MoveVerdict& verdict, const seam::TenantStore& store, const ChargedChange& change) {
  if (verdict.items.empty()) return;
  {
    auto held = service.open_work.lock();
    auto read = read_open_work(store, repo, change.from);
    // An earlier record that cannot be read is treated as absent, so the red is still charged.
    std::optional<Work> earlier = read ? std::move(*read) : std::nullopt;
    if (earlier && earlier->head == change.head) return;  // charged at this head already
    for (const std::string& red : verdict.reds) {
      // A red check may have several keys; the first with a non-empty second field is used to find
      // its run log. Without one, the check is still charged, but no log is kept.
      auto run = std::find_if(verdict.keys.begin(), verdict.keys.end(),
                              [&](const auto& k) { return std::get<0>(k) == red && !std::get<1>(k).empty(); });
      if (run == verdict.keys.end()) continue;
      if (auto log = halvorix::store::read_run_log(store, std::get<1>(*run)))
        (void)keep_red_log(store, repo, change.from, red, *log);
    }
    Work work;
    work.whose = core::Whose::yours;
    work.kind = core::WorkKind::fix;
    work.repo = std::string(repo);
    work.from = std::string(change.from);
    work.to = std::string(target);
    work.head = std::string(change.head);
    work.items = verdict.items;
    work.attempts = attempts_after_push(service, earlier, false, change.head);
    work.at = core::now_unix_secs();
    if (!write_open_work(store, work)) return;
  }
  raise_work_item(service, repo, change.from, change.head, change.number, std::nullopt, std::nullopt);
}

void drop_change_ref(TenantService& service, std::string_view repo, uint64_t number) {
  const std::filesystem::path mirror = repo_mirror_path(service, repo);
  std::error_code ec;
  // The error_code form keeps a filesystem error from throwing; it then counts as no mirror.
  if (!std::filesystem::exists(mirror / "HEAD", ec)) return;
  (void)zazo::delete_refs(mirror, {fmt::format("refs/halvorix/pr/{}", number)});
}

}  // namespace halvorix::daemon
