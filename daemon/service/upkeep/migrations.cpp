#include "daemon/service/upkeep/migrations.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "daemon/registry.hpp"

namespace halvorix::daemon {

std::string old_repo_key(std::string_view repo) {
  std::string out;
  out.reserve(repo.size() + 4);
  for (char c : repo) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

void migrate_repo_keys(TenantService& service) {
  const seam::TenantStore ts = service.tenant_store();
  auto repos = load_repos(ts);
  if (!repos) return;
  const std::filesystem::path mirrors = service.home / "mirrors" / service.tenant;
  for (const Repo& repo : *repos) {
    const std::string old_key = old_repo_key(repo.repo);
    const std::string new_key = repo_file_key(repo.repo);
    if (old_key == new_key) continue;
    size_t sharing = 0;
    for (const Repo& other : *repos)
      if (old_repo_key(other.repo) == old_key) ++sharing;
    if (sharing >= 2) continue;  // the old files cannot be told apart

    std::error_code ec;
    const auto old_mirror = mirrors / (old_key + ".git");
    const auto new_mirror = mirrors / (new_key + ".git");
    if (std::filesystem::exists(old_mirror, ec) && !std::filesystem::exists(new_mirror, ec))
      std::filesystem::rename(old_mirror, new_mirror, ec);

    for (std::string_view dir : {"state/moves/", "webhooks/"}) {
      const std::string from = fmt::format("{}{}.json", dir, old_key);
      const std::string to = fmt::format("{}{}.json", dir, new_key);
      auto old_bytes = seam::store_read(ts, from);
      auto new_bytes = seam::store_read(ts, to);
      if (!old_bytes || !new_bytes || !*old_bytes || *new_bytes) continue;
      if (seam::store_write(ts, to, **old_bytes)) (void)seam::store_remove(ts, from);
    }
  }
}

void migrate_refunded_steps(TenantService& service) { (void)service; }

}  // namespace halvorix::daemon
