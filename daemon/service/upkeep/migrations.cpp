/*
 * Repairs a tenant's stored state in two separate ways. One moves a repo's mirror folder and small
 * JSON records from the old file key to the current one; the other strips certain attempts from
 * open work and renumbers the rest. The key move keeps no marker: each run looks at what exists
 * and acts only where the old name is taken and the new one is free. The attempt repair writes a
 * marker after a run in which no record failed, and later runs stop when they read it.
 */
#include "daemon/service/upkeep/migrations.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/work_state.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string old_repo_key(std::string_view repo) { return halvorix::store::replace_slashes(repo, '/', "__"); }

void migrate_repo_keys(TenantService& service) {
  const seam::TenantStore ts = service.tenant_store();
  auto repos = load_repos(ts);
  if (!repos) return;
  const std::filesystem::path mirrors = service.home / "mirrors" / service.tenant;
  for (const Repo& repo : *repos) {
    const std::string old_key = old_repo_key(repo.repo);
    const std::string new_key = repo_file_key(repo.repo);
    if (old_key == new_key) continue;
    // The count includes the repo itself, so 1 means the old key is its alone. "a/b__c" and
    // "a__b/c" both give "a__b__c", and then neither may claim the files.
    size_t sharing = 0;
    for (const Repo& other : *repos)
      if (old_repo_key(other.repo) == old_key) ++sharing;
    if (sharing >= 2) continue;  // the old files cannot be told apart

    std::error_code ec;
    const auto old_mirror = mirrors / (old_key + ".git");
    const auto new_mirror = mirrors / (new_key + ".git");
    // The error_code overloads report a filesystem failure without throwing, so one repo's failed
    // rename does not stop the rest.
    if (std::filesystem::exists(old_mirror, ec) && !std::filesystem::exists(new_mirror, ec))
      std::filesystem::rename(old_mirror, new_mirror, ec);

    for (std::string_view dir : {"state/moves/", "webhooks/"}) {
      const std::string from = fmt::format("{}{}.json", dir, old_key);
      const std::string to = fmt::format("{}{}.json", dir, new_key);
      auto old_bytes = seam::store_read(ts, from);
      auto new_bytes = seam::store_read(ts, to);
      // A failed read of the new key must not pass for an absent record, or the write below could
      // replace a newer one.
      if (!old_bytes || !new_bytes || !*old_bytes || *new_bytes) continue;
      // The old key goes only after the new one is written, so a failed write loses nothing. If
      // just the removal fails, the next run finds both keys and leaves them.
      if (seam::store_write(ts, to, **old_bytes)) (void)seam::store_remove(ts, from);
    }
  }
}

size_t honest_ladder_items(std::vector<core::Attempt>& attempts, bool rebase) {
  const size_t before = attempts.size();
  std::erase_if(attempts, [&](const core::Attempt& a) {
    if (a.host) return false;
    return a.summary.starts_with("nobody pushed a fix within") || (rebase && a.summary.starts_with("its author pushed "));
  });
  const size_t removed = before - attempts.size();
  if (removed == 0) return 0;
  uint32_t n = 0;
  // Closes the gaps: of attempts 1, 2, 3, losing the second leaves 1, 2.
  for (core::Attempt& a : attempts) a.n = ++n;
  return removed;
}

void migrate_refunded_steps(TenantService& service) {
  constexpr std::string_view kind = "rungs.refunded";
  const seam::TenantStore ts = service.tenant_store();
  // A marker that cannot be read counts as missing: the repair finds
  // nothing left to take back in the records it rewrote before.
  if (auto marker = seam::store_read(ts, kHonestLadderKey); marker && *marker) return;
  auto works = list_open_work(service);
  if (!works) {
    service_failed_heal(service, kind, service.tenant, works.error().to_string());
    return;
  }
  bool failed = false;
  uint64_t rewritten = 0;
  for (Work& work : *works) {
    const size_t removed = honest_ladder_items(work.attempts, work.kind == core::WorkKind::rebase);
    if (removed == 0) continue;
    const std::string subject = fmt::format("{} {}", work.repo, work.from);
    Status written = ok();
    {
      auto held = service.open_work.lock();
      written = write_open_work(ts, work);
    }
    if (!written) {
      service_failed_heal(service, kind, subject, written.error().to_string());
      failed = true;
      continue;
    }
    service_heal(service, kind, subject,
                 fmt::format("{} escalation step(s) spent while no agent had claimed it: refunded, {} left as attempts",
                             removed, work.attempts.size()));
    ++rewritten;
  }
  // Without the marker the next run goes over every open record again. Those already rewritten
  // then give 0 removals, so they are neither written nor reported twice.
  if (failed) return;  // the next start tries again
  if (auto marked = seam::store_write(ts, kHonestLadderKey,
                                      fmt::format(R"({{"at":{},"items":{}}})", core::now_unix_secs(), rewritten));
      !marked)
    service_failed_heal(service, kind, service.tenant, marked.error().to_string());
}

}  // namespace halvorix::daemon
