#pragma once
// The tenant's forge clients: made once per forge settings, guest flag and
// token setting by the service's factory, and handed out as shared handles.

#include <string>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "{forge settings as compact JSON}{" guest"}{" <token secret>"}".
std::string forge_client_key(const Repo& repo, bool guest);

// The cached client of the repo's forge with its git environment; the
// factory is asked only on a miss, outside the cache lock. A factory error is
// given back and nothing is cached.
Result<ForgeConnection> cached_forge_client(TenantService& service, const Repo& repo, bool guest);

}  // namespace halvorix::daemon
