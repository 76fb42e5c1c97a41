/*
 * Hands out forge connections from a cache keyed by what they are made from, so a repo whose
 * settings or token change gets a new entry.
 */
#include "daemon/service/forge_clients.hpp"

#include "base/json_write.hpp"

namespace halvorix::daemon {

std::string forge_client_key(const Repo& repo, bool guest) {
  std::string key = base::to_json(repo.forge);
  if (guest) key += " guest";
  if (repo.forge_token) {
    key += ' ';
    key += *repo.forge_token;
  }
  return key;
}

Result<ForgeConnection> cached_forge_client(TenantService& service, const Repo& repo, bool guest) {
  const std::string key = forge_client_key(repo, guest);
  {
    auto cache = service.forge_clients.lock();
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  if (!service.forge_factory) return fail("tenant {} has no forge-client factory", service.tenant);
  HX_ASSIGN(ForgeConnection made, service.forge_factory(repo, guest, repo.forge_token));
  auto cache = service.forge_clients.lock();
  // When two callers miss at once, emplace keeps the entry stored first and both return that one.
  auto [it, inserted] = cache->emplace(key, std::move(made));
  return it->second;
}

}  // namespace halvorix::daemon
