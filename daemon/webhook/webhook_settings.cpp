/*
 * Keeps two small JSON documents in the tenant's store, one per setting, and turns them back into
 * values. Nothing is cached: each read goes to the store, and each write replaces the whole
 * document. Writing checks the URL's form but stores its scheme as given; the change from HTTP to
 * HTTPS is made on reading, so the stored text can differ from what callers get.
 */
#include "daemon/webhook/webhook_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace halvorix::daemon {

namespace detail_webhook_settings {

constexpr std::string_view kUrlKey = "config/webhook.json";
constexpr std::string_view kRelayKey = "config/webhook-relay.json";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether the host of an "http://" address names this machine.
bool names_this_machine(std::string_view rest) {
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops any user info, so that `user@localhost:8080` is judged by `localhost`.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // An IPv6 host holds colons itself, so it ends at the bracket, not at a colon: `[::1]:8080`
    // gives `::1`.
    const size_t close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "localhost" || lower == "::1") return true;
  // An IPv4 address whose first octet is 127.
  int dots = 0;
  // Any other character makes it a name, so `127.example.org` does not count as loopback; the
  // short form `127.1` fails the dot count below.
  for (char c : lower) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && lower.starts_with("127.");
}

}  // namespace detail_webhook_settings

Result<std::optional<std::string>> read_public_url(const seam::TenantStore& store) {
  namespace d = detail_webhook_settings;
  HX_ASSIGN(auto bytes, seam::store_read(store, d::kUrlKey));
  if (!bytes) return std::optional<std::string>();
  HX_ASSIGN(const nlohmann::json doc, base::json_value_from_bytes(*bytes));
  // A document of another shape, or an empty `url`, reads as unset rather than as an error.
  if (!doc.is_object()) return std::optional<std::string>();
  auto it = doc.find("url");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  const std::string& url = it->get_ref<const std::string&>();
  constexpr std::string_view http = "http://";
  if (url.starts_with(http) && !d::names_this_machine(std::string_view(url).substr(http.size())))
    return std::optional<std::string>("https://" + url.substr(http.size()));
  return std::optional<std::string>(url);
}

Status write_public_url(const seam::TenantStore& store, std::string_view url) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  // Kept for the error text, which shows the input with its trailing slashes.
  const std::string trimmed(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (!url.empty()) {
    const bool scheme = url.starts_with("https://") || url.starts_with("http://");
    if (!scheme || url.find_first_of(" #?\\") != std::string_view::npos || url.size() > 200)
      return fail("`{}` is not a public base URL (for example https://ci.example.org)", trimmed);
  }
  // Clearing stores an empty `url`, which `read_public_url` takes as none.
  const nlohmann::json doc = {{"url", std::string(url)}};
  return seam::store_write(store, detail_webhook_settings::kUrlKey, doc.dump());
}

Result<bool> read_relay_enabled(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, detail_webhook_settings::kRelayKey));
  if (!bytes) return true;
  HX_ASSIGN(const nlohmann::json doc, base::json_value_from_bytes(*bytes));
  // Only a real boolean counts; a text such as "false" leaves the relay on.
  if (doc.is_object())
    if (auto it = doc.find("enabled"); it != doc.end() && it->is_boolean()) return it->get<bool>();
  return true;
}

Status write_relay_enabled(const seam::TenantStore& store, bool enabled) {
  const nlohmann::json doc = {{"enabled", enabled}};
  return seam::store_write(store, detail_webhook_settings::kRelayKey, doc.dump());
}

}  // namespace halvorix::daemon
