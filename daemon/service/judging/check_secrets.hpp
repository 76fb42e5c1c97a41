#pragma once
// The tenant's secrets a check's run receives, and the record of their use.
// A secret reaches a check only when it is handed to checks at all (a scope
// that names nothing, a secret given as a file and the system's own
// `HALVORIX_` names never are) and its scope names this repo, branch and
// check; a move whose secrets are withheld until a .ci/ code owner approves
// gets none. Values never leave the returned map: no listing, log or note
// carries them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "seam/tenant_id.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

// Who asks for the secrets.
struct SecretAsk {
  std::string repo;
  std::string branch;
  std::string check;
  bool trusted = false;   // the run is trusted
  bool withheld = false;  // the move's secrets are withheld
};

// Whether a secret of that name and scope reaches the asking check.
bool secret_reaches_check(std::string_view name, const store::Scope& scope, const SecretAsk& ask);

// The secrets that reach the check, by name.
Result<std::map<std::string, std::string>> resolve_check_secrets(store::SecretStore& secrets,
                                                                 const seam::TenantId& tenant, const SecretAsk& ask);

// What a check's secrets are asked for.
struct CheckScope {
  std::string repo;
  std::string branch;
  std::string check;
};

// The tenant's secrets that may enter the check's environment, by name (the
// value read as UTF-8, invalid sequences replaced); the first failure to
// list or read is the error.
Result<std::map<std::string, std::string>> secrets_for_check(store::SecretStore& secrets, const seam::TenantId& tenant,
                                                             const CheckScope& scope);
// The same, or none at all without a secret store or when told to skip.
Result<std::map<std::string, std::string>> secrets_for_check_if_any(store::SecretStore* secrets, bool skip,
                                                                    const seam::TenantId& tenant,
                                                                    const CheckScope& scope);

// Records that the check received each secret; gives the names whose use
// could not be noted, with why.
std::vector<std::pair<std::string, std::string>> note_check_secret_uses(
    store::SecretStore& secrets, const seam::TenantId& tenant, const std::map<std::string, std::string>& given,
    const store::Use& use);

}  // namespace halvorix::daemon
