/*
 * Reads and updates small pieces of state held on the tenant service or in its store. Guarded
 * members are locked briefly, and values are copied out rather than handed back by reference. The
 * open-change memo is a pair of calls: `remember_open_change` stamps an answer with the repo's
 * fingerprint, and `recall_open_change` trusts it only while that fingerprint is unchanged.
 */
#include "daemon/service/small_ops.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "core/usage_record.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

// The value is prepared before the lock is taken, so the lock covers just the assignment. Passing
// no address clears the stored one.
void set_ui_base(TenantService& service, std::optional<std::string_view> address) {
  std::optional<std::string> value;
  if (address) value = base::without_trailing_slashes(*address);
  *service.ui_base.lock() = std::move(value);
}

std::optional<std::string> ui_base(TenantService& service) { return *service.ui_base.lock(); }

void set_service_public_url(TenantService& service, std::optional<std::string_view> address) {
  std::optional<std::string> value;
  if (address) value = base::without_trailing_slashes(*address);
  *service.public_url.lock() = std::move(value);
}

std::optional<std::string> service_public_url(TenantService& service) { return *service.public_url.lock(); }

std::optional<std::optional<forge::ForgeChange>> recall_open_change(TenantService& service, std::string_view repo,
                                                                    std::string_view branch) {
  // Taken before the memo is locked, so the fingerprint call never runs under the memo's lock.
  const uint64_t now = change_list_fingerprint(service, repo);
  auto memo = service.change_lookup_cache.lock();
  auto it = memo->find({std::string(repo), std::string(branch)});
  // An answer noted under fingerprint 7 is ignored once the repo stands at 8. It stays in the memo
  // until the next `remember_open_change` for that repo erases it.
  if (it == memo->end() || it->second.first != now) return std::nullopt;
  return it->second.second;
}

void remember_open_change(TenantService& service, std::string_view repo, std::string_view branch,
                          std::optional<forge::ForgeChange> change) {
  const uint64_t now = change_list_fingerprint(service, repo);
  auto memo = service.change_lookup_cache.lock();
  // Limited to this repo because another repo's entries carry that repo's own fingerprint, which
  // says nothing about this one.
  std::erase_if(*memo, [&](const auto& entry) { return entry.first.first == repo && entry.second.first != now; });
  (*memo)[{std::string(repo), std::string(branch)}] = {now, std::move(change)};
}

Result<std::pair<uint64_t, double>> repo_spend_today(TenantService& service, std::string_view repo) {
  const std::string key = fmt::format("usage/{}.ndjson", core::format_day(core::now_unix_secs()));
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), key));
  uint64_t minutes = 0, micros = 0;
  // A day without a ledger gives zero minutes and zero dollars; only a failed read is an error.
  if (bytes)
    for (const core::Record& record : core::usage_lines(*bytes)) {
      if (record.repo != repo) continue;
      minutes += record.minutes;
      micros += record.cost_actual;
    }
  // Costs are summed as whole millionths and divided once, so rounding does not build up:
  // 1,250,000 becomes 1.25.
  return std::pair<uint64_t, double>{minutes, static_cast<double>(micros) / 1'000'000.0};
}

std::vector<std::string> trusted_release_keys(const TenantService& service) { return service.release_keys; }

void wake_waiting_repos(TenantService& service) {
  std::set<std::string> repos;
  {
    // The names are copied out in this scope so that the queue is unlocked before any repo is
    // marked. Three queued jobs of one repo give one mark.
    auto queue = service.waiting_queue.lock();
    for (const auto& q : *queue) repos.insert(q.repo);
  }
  // Triggered and measured work joins this set once it is kept by the jobs.
  for (const std::string& repo : repos) events::mark_repo_due(service, repo, "slot");
}

void forget_forge_clients(TenantService& service) { service.forge_clients.lock()->clear(); }

void record_commit_at(TenantService& service, std::string_view key, std::string_view commit) {
  // The format string fixes the field order, which a default JSON object would sort to put `at`
  // first. The commit still goes through the JSON writer so that quotes in it are escaped.
  const std::string text = fmt::format("{{\"commit\":{},\"at\":{}}}", nlohmann::json(std::string(commit)).dump(),
                                       core::now_unix_secs());
  (void)seam::store_write(service.tenant_store(), key, text);
}

}  // namespace halvorix::daemon
