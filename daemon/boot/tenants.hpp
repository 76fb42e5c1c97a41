#pragma once
// The tenants of an install. A tenant exists when its record `tenant.json`
// exists under its prefix of the store (t/<tenant>/); everything that lists,
// starts or addresses tenants goes through here. Also the host operations
// that create a tenant and link it to its cloud relay or unlink it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/boot/home.hpp"
#include "seam/store.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kTenantRecordKey = "tenant.json";
inline constexpr std::string_view kCloudLinkSecret = "HALVORIX_CLOUD_LINK";

// The tenant names in ascending order, without repeats.
Result<std::vector<std::string>> list_tenants(seam::Store& store);
Result<std::vector<std::string>> list_tenants(const Home& home);

// The checked name of an existing tenant ("no tenant `{}` here (halvorix
// tenant add {}))" when it has no record).
Result<seam::TenantId> read_tenant(seam::Store& store, std::string_view name);

// The tenant an operation's arguments name under `tenant` (a non-empty
// text), or none.
Result<std::optional<seam::TenantId>> tenant_arg(seam::Store& store, const nlohmann::json& args);

// Creates the tenant, or refreshes an existing one keeping its title
// (`tenant_add`, safe to repeat).
Status add_tenant(const Home& home, std::string_view name);

// The tenant's record as stored: an empty object when there is none; an
// error when the store cannot be read or, with the context "reading
// tenant.json", when it is not JSON.
Result<nlohmann::json> read_tenant_json(const seam::TenantStore& store);

// The `title` of the tenant's record, when it is a non-empty text.
Result<std::optional<std::string>> read_tenant_title(const seam::TenantStore& store);

// Sets the tenant's title (trimmed of Unicode white space; a control
// character is refused: "a tenant's title is one line of plain text"),
// keeping the record's other keys; an empty title clears it. A record that is
// not an object is refused ("tenant.json is not an object") and left as it
// is. Gives the title read back.
Result<std::optional<std::string>> write_tenant_title(const seam::TenantStore& store, std::string_view title);

// A parsed link address: wss://, or ws:// on this machine.
struct LinkAddress {
  std::string host;
  std::string path;
  uint16_t port = 0;
  bool tls = true;
  friend bool operator==(const LinkAddress&, const LinkAddress&) = default;
};
Result<LinkAddress> parse_link_url(std::string_view text);
// The link address a relay's address gives for a tenant.
Result<std::string> link_url_for(std::string_view relay, std::string_view tenant);

struct CloudLink {
  std::string url;
  std::string token_sha256;  // the digest the relay is given; the token stays sealed
};
// Makes the tenant's link token, seals it and records the link address.
Result<CloudLink> cloud_connect(const Home& home, std::string_view tenant, std::string_view relay);
// The link address of the tenant's `cloud.json`; none when the file is
// missing or records the tenant unlinked (`null`). A file that does not
// read is an error.
Result<std::optional<std::string>> read_cloud_link(const seam::TenantStore& store);

// Removes the token and records the tenant as unlinked (`null`).
Status cloud_disconnect(const Home& home, std::string_view tenant);

}  // namespace halvorix::daemon
