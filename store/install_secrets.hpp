#pragma once
// The install's own secrets as the check runner's side reads them: the
// sealed secret store scoped to the pseudo-tenant `install`, registered once
// per process by whoever opens the home.

#include <memory>
#include <optional>

#include "seam/tenant_id.hpp"

namespace halvorix::store {

class SecretStore;

// A secret store seen as one tenant.
struct ScopedSecrets {
  std::shared_ptr<SecretStore> store;
  seam::TenantId tenant;
};

// Makes the store, scoped to the install, the process-wide secret source;
// a later call replaces an earlier one.
void set_install_secrets(std::shared_ptr<SecretStore> store);
// The registered source; none before the home is opened.
std::optional<ScopedSecrets> install_secrets();

}  // namespace halvorix::store
