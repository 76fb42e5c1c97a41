#pragma once
// The tenant's forge clients: made once per forge settings, guest flag and
// token setting by the service's factory, and handed out as shared handles.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::forge {
struct ForgeSettings;
struct Refusal;
}
namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

// The forge settings of a repo as the forge-client factory takes them:
// "github" with its Enterprise API root (none: GitHub itself), or "gitea"
// with its root.
forge::ForgeSettings forge_settings_of(const Repo& repo);

// The tenant's forge builder, made once when the tenant's service is built:
// the forge's own factory (the token read from the tenant's sealed secrets,
// the budget under "etags/<tenant>" of the home, and whether that folder
// still lacks its ".per-link" marker, looked at once, here) seen through the
// repo's record.
ForgeClientFactory tenant_forge_builder(const std::filesystem::path& home, const seam::TenantId& tenant,
                                        std::shared_ptr<store::SecretStore> secrets);

// "{forge settings as compact JSON}{" guest"}{" <token secret>"}".
std::string forge_client_key(const Repo& repo, bool guest);

// The cached client of the repo's forge with its git environment; the
// factory is asked only on a miss, outside the cache lock. A factory error is
// given back and nothing is cached.
Result<ForgeConnection> cached_forge_client(TenantService& service, const Repo& repo, bool guest);

// Keeps the last error the forge's API answered a repo's call with; none
// forgets it (a call went through).
void note_forge_api_error(TenantService& service, std::string_view repo, std::optional<std::string> error);

// A refusal of the forge in the words the tenant reads: what the forge said
// and what mends it.
std::string forge_refusal_text(const forge::Refusal& refusal);
// The forge's refusal an error carries, in those words; none for another error.
std::optional<std::string> forge_refusal_of(const Error& error);

}  // namespace halvorix::daemon
