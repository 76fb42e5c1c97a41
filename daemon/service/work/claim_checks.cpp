/*
 * Tells whether the change behind a claimed branch has landed or closed, and which names a login
 * acts under. claim_change_state goes from the cheapest source to the dearest: the moves passed
 * in, then the remembered answers, then the forge.
 */
#include "daemon/service/work/claim_checks.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/tokens.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_claim_checks {

inline constexpr size_t kClosedChangesBound = 10'000;

}  // namespace detail_claim_checks

std::optional<std::string> claim_change_state(TenantService& service, const Repo& repo,
                                              const std::vector<MoveView>& moves, std::string_view branch) {
  for (const MoveView& m : moves)
    if (m.from == branch) return m.state == "landed" ? std::optional<std::string>("landed") : std::nullopt;
  const std::pair<std::string, std::string> key{repo.repo, std::string(branch)};
  std::optional<bool> closed;
  {
    // The cache lock is released before the forge is asked, so a slow request does not block
    // others. Two callers may then ask about the same branch, and the later answer is stored.
    auto cache = service.closed_changes.lock();
    if (auto it = cache->find(key); it != cache->end()) closed = it->second;
  }
  if (!closed) {
    auto client = cached_forge_client(service, repo, repo.shadow);
    if (!client || !client->forge) return std::nullopt;
    auto found = client->forge->find_closed_change(repo.repo, branch);
    closed = found && found->has_value();
    auto cache = service.closed_changes.lock();
    // At 10,000 entries the whole cache is emptied before the insert, which bounds its size;
    // forgotten branches are asked about again.
    if (cache->size() >= detail_claim_checks::kClosedChangesBound) cache->clear();
    (*cache)[key] = *closed;
  }
  if (*closed) return "closed";
  return std::nullopt;
}

std::vector<std::string> login_names(TenantService& service, std::string_view login) {
  std::vector<std::string> out{std::string(login)};
  for (std::string& name : holder_logins(TokenPlace::of(service.tenant_store()), login, core::now_unix_secs()))
    if (name != login) out.push_back(std::move(name));
  return out;
}

}  // namespace halvorix::daemon
