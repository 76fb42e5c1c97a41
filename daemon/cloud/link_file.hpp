#pragma once
// cloud/: a tenant's link to a hub such as the hosted cloud. This file owns
// `cloud.json` (the link address, or null), the form of the link token kept
// as the tenant secret `HALVORIX_CLOUD_LINK`, and the rules on link
// addresses: parsing and checking one, making one from an operator's hub
// address, and the relay's address for the tenant's forge webhooks.
// Called by: the webhook registration, the cloud link and its operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kCloudLinkSecret = "HALVORIX_CLOUD_LINK";

// The content of `cloud.json` when the tenant is linked.
struct CloudConfig {
  std::string url;
};

// A parsed link address.
struct LinkAddress {
  std::string host;
  std::string path;
  uint16_t port = 0;
  bool tls = false;
};

// None when the key is missing or holds null.
Result<std::optional<CloudConfig>> read_cloud_link(const seam::TenantStore& store);
Result<LinkAddress> parse_link_url(std::string_view text);
// "https://hub/" for the tenant acme gives "wss://hub/cloud/link/acme".
Result<std::string> link_url_for(std::string_view address, std::string_view tenant);
// "wss://hub/cloud/link/acme" gives "https://hub/cloud/hook/acme".
std::optional<std::string> relay_hook_url(std::string_view link);
// "hvl_" and 64 lowercase hex digits of 32 random bytes.
Result<std::string> make_link_token();

}  // namespace halvorix::daemon

namespace halvorix::base {
template <>
struct Shape<daemon::CloudConfig> {
  using C = daemon::CloudConfig;
  static constexpr std::string_view name = "Config";
  static constexpr auto keys = std::tuple{key("url", &C::url, must)};
};
}  // namespace halvorix::base
