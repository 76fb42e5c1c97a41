#pragma once
// The tenant's side of the cloud console: its binding to one org (made by a
// one-time claim the operator mints and an admin of the org redeems through
// the cloud), the ceiling of what the console may do here (read, or
// operate), the answers to the console's page and status requests that the
// link carries, each checked against the pinned keys, and the audit of it
// all (`cloud/audit/<day>.jsonl`). Called by the cloud link and the
// `cloud_claim`, `cloud_console`, `cloud_binds` and `cloud_unbind` ops.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/cloud/cloud_assertion.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct LiveTenant;
struct TenantService;

struct ConsolePin {
  std::string iss;
  std::vector<CloudKey> keys;
  std::string org;
  uint64_t fetched = 0;
  friend bool operator==(const ConsolePin&, const ConsolePin&) = default;
};

struct ConsoleConfig {
  bool operate = false;  // the ceiling
  std::optional<ConsolePin> issuer;
};

Result<ConsoleConfig> read_console_config(TenantService& service);
Status write_console_config(TenantService& service, const ConsoleConfig& config);
// "wss://H/..." gives "https://app.H", "ws://H/..." "http://H".
std::optional<std::string> console_address(std::string_view link);
void append_console_audit(TenantService& service, uint64_t now, nlohmann::json entry);

// The ops.
Result<nlohmann::json> mint_console_claim(TenantService& service, uint64_t now);
Result<nlohmann::json> set_console_ceiling(TenantService& service, const std::optional<std::string>& ceiling,
                                           uint64_t now);
Result<nlohmann::json> console_binds(TenantService& service, uint64_t days, uint64_t now);
Result<nlohmann::json> unbind_console(TenantService& service, uint64_t now);

// The link's requests; each gives its answer object.
nlohmann::json answer_console_page(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now);
nlohmann::json answer_console_status(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now);
nlohmann::json answer_console_claim(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now);

// The op runner of a console page: the ops the cloud may show, through the
// op layer as the console's caller, the answers cleared of secret values.
Result<nlohmann::json> console_page_call(const LiveTenant& tenant, bool operate, const std::string& who,
                                         bool may_operate, const std::vector<std::string>& secrets,
                                         std::string_view op, const nlohmann::json& args);

}  // namespace halvorix::daemon
