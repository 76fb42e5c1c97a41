#pragma once
// The hosted relay's administration, from a machine that holds the relay's
// Cloudflare API token: a tenant's link hash put into (or taken out of) the
// relay's KV store of links, a temporary Access service token and policy
// for a scripted look at the relay (and its client id in the relay's
// `config/access` value), and the retired Access set-up, which only lists
// the Access apps still gating a marketing host's /app. Only Cloudflare's
// account API is called; nothing is kept between operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace halvorix::daemon::cloud {

struct CloudflareConfig {
  std::string token;
  std::string account;
  std::optional<std::string> links_kv;
};

struct CloudflareRequest {
  std::string path;  // after /accounts/{account}, beginning "/"
  std::optional<nlohmann::json> body;
  std::string method = "GET";
};

inline constexpr std::string_view kCloudflareApiRoot = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kRelayAppName = "Halvorix app";
inline constexpr std::string_view kRelayCheckToken = "relay-check";
inline constexpr std::string_view kRelayCheckPolicy = "relay check (temporary)";

// Tests point the account API at a server of their own.
void set_cloudflare_api_root(std::string root);

// The token, account and links store from the environment, then the env
// file under HOME, then the relay's deploy state; checked.
Result<CloudflareConfig> load_cloudflare_config();
Status check_cloudflare_credentials(std::string_view token, std::string_view account);

// One account API call; the envelope's `result` (null when absent).
Result<nlohmann::json> cloudflare_call(const CloudflareConfig& config, const CloudflareRequest& request);
// The id of the app named "Halvorix app", when there is one.
Result<std::optional<std::string>> find_access_app(const CloudflareConfig& config);
// The stored `config/access` value; none when Cloudflare has none.
Result<std::optional<nlohmann::json>> read_relay_access_config(const CloudflareConfig& config);
Status put_relay_kv(const CloudflareConfig& config, std::string_view key, const nlohmann::json& value);

nlohmann::json relay_link_value(std::string_view hash, uint64_t at);
// The value to store under link/{tenant}, once the name and hash are checked.
Result<nlohmann::json> relay_link_request(std::string_view tenant, std::string_view hash, uint64_t now);
Result<CloudflareRequest> relay_unlink_request(std::string_view links_kv, std::string_view tenant);
nlohmann::json relay_check_policy(std::string_view token_id);
// `service_tokens` set to the one id, or removed; a value that is not an
// object comes back as it is.
nlohmann::json set_relay_service_tokens(nlohmann::json config, const std::optional<std::string>& client_id);

bool gates_marketing_app(std::string_view destination);
// "{id} {name}: {destinations}" for each app gating a marketing /app.
std::vector<std::string> apps_gating_marketing_app(const nlohmann::json& apps);

// The four operations; each gives the lines it says.
Result<std::vector<std::string>> relay_link(std::string_view tenant, const std::optional<std::string>& hash,
                                            bool remove);
Result<std::vector<std::string>> access_check_on();
Result<std::vector<std::string>> access_check_off();
// Always fails, with the retired set-up's text.
Result<std::vector<std::string>> access_setup_retired();

}  // namespace halvorix::daemon::cloud
