/*
 * Resolves a tenant and repo name to a forge client by way of the live tenant and its registry,
 * stopping at the first step that fails.
 */
#include "daemon/boot/forge_lookup.hpp"

#include "daemon/boot/live_tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

Result<ForgeConnection> forge_client_for(const LiveTenants& live, std::string_view tenant, std::string_view repo) {
  auto found = live.lookup_tenant(tenant);
  // A tenant may be found without a service; it is answered as missing, since its store is reached
  // through the service.
  if (!found || !found->service) return fail("no tenant `{}`", tenant);
  HX_ASSIGN(std::optional<Repo> registered, find_repo(found->service->tenant_store(), repo));
  if (!registered) return fail("{} is not registered with {}", repo, tenant);
  return cached_forge_client(*found->service, *registered, false);
}

}  // namespace halvorix::daemon
