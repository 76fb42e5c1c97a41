#pragma once
// cloud/: the relay's side of a tenant's link to a hub such as the hosted
// cloud. The link file (`cloud.json`), its token and the parsing of link
// addresses live with the tenants (daemon/boot/tenants.hpp); this adds the
// address at which the hub takes a forge's webhook deliveries for the tenant
// and carries them over the link. Called by: the webhook registration.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/boot/tenants.hpp"

namespace halvorix::daemon {

// "wss://hub/cloud/link/acme" gives "https://hub/cloud/hook/acme"; none for
// another scheme or a link address without "/cloud/link/".
std::optional<std::string> relay_hook_url(std::string_view link);

}  // namespace halvorix::daemon
