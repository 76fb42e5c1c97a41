#pragma once
// The tenant's trust in its hub: the hub's assertion key pinned on the first
// hello of its link (`cloud-hub.json`), the hub people bound to answer here
// at read or operate, and the answer to a page request the hub relays for
// one of them (its assertion checked against the pinned key, its nonce
// refused when seen in the last 120 s). Called by the cloud link thread and
// the `hub_bind`, `hub_unbind` and `cloud` ops.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct LiveTenant;

struct HubPin {
  std::string key;                          // the hub's public key as its hello gave it
  std::map<std::string, std::string> bound;  // hub user -> "read" or "operate"
  // The org and the name this daemon's link was claimed under, as the
  // pinned hub's last hello named them: a relayed request's assertion must
  // be made for them.
  std::optional<std::string> org;
  std::optional<std::string> daemon;
};

// None for a missing file or one that is not this record.
Result<std::optional<HubPin>> read_hub_pin(const seam::TenantStore& store);
Status write_hub_pin(const seam::TenantStore& store, const HubPin& pin);
// Pins the hello's key (binding its owner at operate), or compares it; the
// pinned hub's hello also names the org and the daemon the link is claimed
// as, kept each time it changes.
Status pin_hub(const seam::TenantStore& store, const nlohmann::json& hello);
// Binds the user at "read" or "operate", or unbinds it (none).
Status bind_cloud_user(const seam::TenantStore& store, std::string_view user, const std::optional<std::string>& scope);

// The answer object of a relayed page request (id, status, type, body).
nlohmann::json answer_hub_page(const LiveTenant& tenant, std::string_view tenant_name, std::string_view id,
                               const nlohmann::json& http, uint64_t now);
// A relayed page's answer: {id, status, type (HTML), body}.
nlohmann::json relay_answer_html(std::string_view id, uint16_t status, std::string body);
// The answer for a refusal or a missing page: the "Not here" page with the
// message escaped.
nlohmann::json relay_not_here(std::string_view id, uint16_t status, std::string_view message);

}  // namespace halvorix::daemon
