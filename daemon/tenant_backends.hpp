#pragma once
// A tenant's own backends: `config/backends.yaml` in its store, in the form
// of the install's backends file, stored as the tenant gave it. A tenant
// brings only compute off this machine (rented runners with a key of its
// own), so every reader and writer here holds the file to those rules; the
// names beginning "halvorix-" are the install's compute and never the
// tenant's. Backends are switched on or off for the whole tenant (the
// file's `enabled` key) or for one repo (its `backends_off`).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kTenantBackendsKey = "config/backends.yaml";

// The file's bytes as UTF-8 (invalid sequences replaced); "" when missing.
Result<std::string> read_tenant_backends_text(const seam::TenantStore& store);
// The text's backends, checked as a tenant's: none for an empty or blank
// text; the backends file reader's error, or the first rule it breaks.
Result<std::map<std::string, config::Backend>> parse_tenant_backends(std::string_view text);
// A stored text's backends: as above, but a name of the install's compute
// is passed over rather than refused.
Result<std::map<std::string, config::Backend>> parse_stored_tenant_backends(std::string_view text);
// The stored file's backends, checked as above.
Result<std::map<std::string, config::Backend>> load_tenant_backends(const seam::TenantStore& store);
// How many of them are the tenant's own and on: enabled, and not named
// "halvorix-..." (the install's compute).
uint64_t own_backends_count(const std::map<std::string, config::Backend>& backends);
// Checks the text and writes it as given; callers hold the registry lock.
Status write_tenant_backends(const seam::TenantStore& store, std::string_view text);
// The same under the registry lock.
Status save_tenant_backends(const seam::TenantStore& store, std::string_view text);
// Turns one of the tenant's backends on or off, for the tenant or one repo.
Status switch_backend(const seam::TenantStore& store, std::string_view name, const std::optional<std::string>& repo,
                      bool on);

}  // namespace halvorix::daemon
