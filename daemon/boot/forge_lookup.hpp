#pragma once
// A registered repo's forge client found by tenant and repo name, as the
// boot hands it to the update channel (a repo's releases are read with its
// tenant's own client, never as guest).
// Calls: the live tenants, the repo registry, the forge client cache.

#include <string_view>

#include "base/error.hpp"
#include "daemon/service/forge/forge_state.hpp"

namespace halvorix::daemon {

class LiveTenants;

// "no tenant `{}`" for a tenant not live; "{repo} is not registered with
// {tenant}" for a repo its registry does not hold (exact bytes); else the
// registry's or the client's own error, or the client.
Result<ForgeConnection> forge_client_for(const LiveTenants& live, std::string_view tenant, std::string_view repo);

}  // namespace halvorix::daemon
