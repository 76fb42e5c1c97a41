#pragma once
// A tenant's two webhook settings: the daemon's public base URL
// (`config/webhook.json`) and whether deliveries may come through the cloud
// relay (`config/webhook-relay.json`, on unless it says otherwise).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The public base URL, none when unset; a plain-HTTP address of another
// machine comes back with "https://".
Result<std::optional<std::string>> read_public_url(const seam::TenantStore& store);
// Trims, drops trailing "/", checks and writes; an empty text clears it.
Status write_public_url(const seam::TenantStore& store, std::string_view url);
Result<bool> read_relay_enabled(const seam::TenantStore& store);
Status write_relay_enabled(const seam::TenantStore& store, bool enabled);

}  // namespace halvorix::daemon
