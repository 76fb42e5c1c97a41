#pragma once
// cloud/: a tenant's link to a hub such as the hosted cloud, both ends. The
// link file (`cloud.json`), its token and the parsing of link addresses
// live with the tenants (daemon/boot/tenants.hpp); here: the address at
// which the hub takes a forge's webhook deliveries for the tenant and
// carries them over the link (below; called by the webhook registration),
// the tenant's end of the link (cloud_link.hpp), its pin of the hub's key and
// its answer to a relayed page (hub_pin.hpp), the cleaning of what it sends
// (redaction.hpp), and the hub's end of a daemon's link (hub_link.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "daemon/boot/tenants.hpp"

namespace halvorix::daemon {

// "wss://hub/cloud/link/acme" gives "https://hub/cloud/hook/acme"; none for
// another scheme or a link address without "/cloud/link/".
std::optional<std::string> relay_hook_url(std::string_view link);

}  // namespace halvorix::daemon
