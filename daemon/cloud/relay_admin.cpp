/*
 * Administers a relay through the Cloudflare API: it stores or deletes a daemon's link entry in a
 * KV namespace and switches a temporary Access service token on and off. Each command first loads
 * the credentials, then sends its requests through cloudflare_call or the two KV functions, which
 * all build on request_for, and stops at the first failure. Paths, bodies and checks come from
 * small functions that do no I/O. The one piece of shared mutable state is the API root, guarded
 * by a mutex; commands return the lines to show.
 */
#include "daemon/cloud/relay_admin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/file_read.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"

namespace halvorix::daemon::cloud {

namespace detail_relay_admin {

using json = nlohmann::json;

std::mutex root_mu;
std::string api_root(kCloudflareApiRoot);

// Returns a copy, so the lock is held for the read alone and not while a request is built or sent.
std::string root() {
  std::lock_guard g(root_mu);
  return api_root;
}

constexpr std::string_view kLinksKvName = "HALVORIX_CLOUD_LINKS_KV";
constexpr std::string_view kMarketingApps = "halvorix.dev/app, www.halvorix.dev/app";

// A variable set to the empty string counts as unset, so it does not keep load_cloudflare_config
// from looking further.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string_view trimmed(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// NAME=value lines: "export " dropped, "#" lines and lines without "="
// skipped, matching quotes taken off; the first line for a name wins.
std::map<std::string, std::string> read_env_lines(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  // A last line without a newline still counts: for "A=1", end is clamped to 3 and at becomes 4,
  // which ends the loop. For "A=1\n" one more pass sees an empty line and skips it.
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (line.empty() || line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, eq));
    std::string_view value = trimmed(line.substr(eq + 1));
    // The size test keeps a lone quote from being taken as both ends. "'a b'" gives "a b", while
    // "'a b" stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

// The links store the relay's deploy tool recorded, when it names one.
std::optional<std::string> deployed_links_kv(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path dir = home / ".config/halvorix/cloud/state";
  std::error_code ec;
  std::vector<fs::path> stacks;
  // The error_code forms do not throw: a missing directory sets ec, the loop is not entered and
  // the result is none, as it is for an error midway.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") stacks.push_back(it->path());
  if (ec) return std::nullopt;
  std::sort(stacks.begin(), stacks.end());
  fs::path chosen;
  // A stack named in the environment decides. Without one, a single state file is unambiguous and
  // is taken; none, or two and more, give no answer rather than a guess.
  if (auto stack = env("HALVORIX_CLOUD_STACK")) chosen = dir / (*stack + ".json");
  else if (stacks.size() == 1) chosen = stacks.front();
  else return std::nullopt;
  auto text = base::read_file_if_exists(chosen);
  if (!text || !*text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so falls out
  // at the next test.
  const json state = json::parse(**text, nullptr, false);
  if (!state.is_object() || !state.contains("kv") || !state["kv"].is_object()) return std::nullopt;
  for (const auto& [name, value] : state["kv"].items()) {  // in name order
    // The first name with this suffix settles it: when its value is not a string the search ends
    // with none and does not try a later one.
    if (!std::string_view(name).ends_with("-relay-links")) continue;
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

Error links_store_missing() {
  return Error(fmt::format("which KV namespace is the relay's? Set {}, or deploy with halvorix-cloud (it records it)",
                           kLinksKvName));
}

// Takes 1 to 63 characters with no hyphen at either end: "acme-1" passes, "Acme", "-acme" and
// "a.b" do not.
bool dns_label(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Accepted names hold no slash, percent sign or space, so relay_unlink_request can put them into a
// path without escaping.
Status check_tenant(std::string_view tenant) {
  if (dns_label(tenant)) return ok();
  return fail("`{}` is not a tenant name (a DNS label: a-z, 0-9, hyphen)", tenant);
}

// Keeps a key with a slash as one path segment: "link/acme" becomes "link%2Facme". Other
// characters pass unchanged, so a key must need no further escaping.
std::string url_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '/') out += "%2F";
    else out.push_back(c);
  }
  return out;
}

// Dereferences links_kv without a test; a caller must first have refused a config that has none,
// as both KV functions do.
std::string kv_path(const CloudflareConfig& config, std::string_view key) {
  return fmt::format("/storage/kv/namespaces/{}/values/{}", *config.links_kv, url_key(key));
}

// The path is relative to the account and must begin with a slash. The root is read here, so a
// later set_cloudflare_api_root does not alter a request already built.
bound::HttpRequest request_for(const CloudflareConfig& config, std::string_view method, std::string_view path) {
  bound::HttpRequest r = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(30)), method,
                                             fmt::format("{}/accounts/{}{}", root(), config.account, path));
  // A redirect is handed back as the answer instead of being followed, so the bearer token is not
  // sent on to another address; callers then reject the 3xx status.
  r.agent.follow_redirects = false;
  r.headers.emplace_back("Authorization", "Bearer " + config.token);
  return r;
}

std::string text_or(const json& v, std::string_view key, std::string_view otherwise) {
  if (v.is_object() && v.contains(key) && v[std::string(key)].is_string()) return v[std::string(key)].get<std::string>();
  return std::string(otherwise);
}

// The result may refer to the argument itself, so the argument must outlive the loop over it. A
// temporary passed in a range-for would be gone before the first step.
const json& list_or_empty(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

// Gives the errors member as JSON text, or "null" when the body is no object or has no such
// member.
std::string errors_of(const json& body) {
  return body.is_object() && body.contains("errors") ? body["errors"].dump() : std::string("null");
}

}  // namespace detail_relay_admin

void set_cloudflare_api_root(std::string root) {
  std::lock_guard g(detail_relay_admin::root_mu);
  detail_relay_admin::api_root = std::move(root);
}

Status check_cloudflare_credentials(std::string_view token, std::string_view account) {
  const bool hex = !account.empty() && std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (token.empty() || !hex) return fail("CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID must be set (account id is hex)");
  return ok();
}

// Each setting comes from the environment first, then from the env file, which is opened only when
// the token or account is missing; the links store can also come from the deploy record. With
// token and account both in the environment, the file is not consulted for the links store.
Result<CloudflareConfig> load_cloudflare_config() {
  namespace d = detail_relay_admin;
  std::optional<std::string> token = d::env("CLOUDFLARE_API_TOKEN");
  std::optional<std::string> account = d::env("CLOUDFLARE_ACCOUNT_ID");
  std::optional<std::string> links = d::env("HALVORIX_CLOUD_LINKS_KV");
  const auto home = d::env("HOME");
  if (!home) return fail("HOME is not set");
  if (!token || !account) {
    const std::filesystem::path file = std::filesystem::path(*home) / ".config/halvorix/cf-cloud-relay.env";
    auto text = base::read_file_if_exists(file);
    if (!text || !*text) {
      // Two cases meet here: the read succeeded but found no file, or the read itself failed and
      // brings its own error. Both get the same context.
      Error e = text ? Error("the file is not there") : std::move(text.error());
      return fail(std::move(e).context(
          fmt::format("no CLOUDFLARE_API_TOKEN in the environment and no {}", file.string())));
    }
    const auto lines = d::read_env_lines(**text);
    // Fills gaps only, so an environment value wins over the file, and an empty value in the file
    // counts as absent.
    auto fill = [&](std::optional<std::string>& field, const char* name) {
      if (field) return;
      if (auto it = lines.find(name); it != lines.end() && !it->second.empty()) field = it->second;
    };
    fill(token, "CLOUDFLARE_API_TOKEN");
    fill(account, "CLOUDFLARE_ACCOUNT_ID");
    fill(links, "HALVORIX_CLOUD_LINKS_KV");
  }
  // Still having no links store is not an error here, because the Access calls work without it;
  // functions that touch KV check for it themselves.
  if (!links) links = d::deployed_links_kv(*home);
  if (!token) return fail("CLOUDFLARE_API_TOKEN is not set");
  if (!account) return fail("CLOUDFLARE_ACCOUNT_ID is not set");
  HX_TRY(check_cloudflare_credentials(*token, *account));
  return CloudflareConfig{std::move(*token), std::move(*account), std::move(links)};
}

// Succeeds when the status is 2xx, the body is a JSON object and its "success" is true, and then
// returns just the "result" member.
Result<nlohmann::json> cloudflare_call(const CloudflareConfig& config, const CloudflareRequest& request) {
  using json = nlohmann::json;
  const bound::HttpRequest http = detail_relay_admin::request_for(config, request.method, request.path);
  auto answer = request.body ? bound::bounded_http_request_with_body(http, *request.body)
                             : bound::bounded_http_request(http);
  if (!answer) return fail("cloudflare {} {}: {}", request.method, request.path, answer.error().to_string());
  // Parsed before the status is looked at, so that an HTTP failure can quote the errors in its
  // body; a body that is not JSON leaves that part blank.
  const json body = json::parse(answer->body, nullptr, false);
  if (answer->status < 200 || answer->status > 299)
    return fail("cloudflare {} {}: HTTP {} {}", request.method, request.path, answer->status,
                body.is_discarded() ? std::string() : detail_relay_admin::errors_of(body));
  if (body.is_discarded())
    return fail(Error("the answer does not parse").context("cloudflare answered with something that is not JSON"));
  // A 2xx status alone is not enough: {"success": false, "errors": [...]} with status 200 fails
  // here and quotes the errors.
  if (!body.is_object() || body.value("success", json()) != json(true))
    return fail("cloudflare: {}", detail_relay_admin::errors_of(body));
  // A missing result becomes null, which list_or_empty reads as an empty list and the delete calls
  // ignore.
  return body.contains("result") ? body["result"] : json(nullptr);
}

// Returns the id of the first app with the relay's name. None means the listing worked but held no
// match, which callers tell apart from a failed call.
Result<std::optional<std::string>> find_access_app(const CloudflareConfig& config) {
  HX_ASSIGN(nlohmann::json apps, cloudflare_call(config, {"/access/apps?per_page=100", std::nullopt, "GET"}));
  for (const auto& app : detail_relay_admin::list_or_empty(apps))
    if (app.is_object() && app.value("name", nlohmann::json()) == nlohmann::json(kRelayAppName) &&
        app.contains("id") && app["id"].is_string())
      return std::optional<std::string>(app["id"].get<std::string>());
  return std::optional<std::string>();
}

// Does not go through cloudflare_call, because a KV read answers with the stored value itself and
// not with the success/result envelope.
Result<std::optional<nlohmann::json>> read_relay_access_config(const CloudflareConfig& config) {
  if (!config.links_kv) return fail(detail_relay_admin::links_store_missing());
  const std::string key = "config/access";
  const bound::HttpRequest http =
      detail_relay_admin::request_for(config, "GET", detail_relay_admin::kv_path(config, key));
  auto answer = bound::bounded_http_request(http);
  if (!answer) return fail("cloudflare KV get {}: {}", key, answer.error().to_string());
  // A key that was never written is an ordinary case and gives none; other statuses outside 2xx
  // are errors.
  if (answer->status == 404) return std::optional<nlohmann::json>();
  if (answer->status < 200 || answer->status > 299) return fail("cloudflare KV get {}: HTTP {}", key, answer->status);
  nlohmann::json value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return fail("the stored value is not JSON");
  return std::optional<nlohmann::json>(std::move(value));
}

// Replaces the whole value under the key, so a caller that wants to change one member must read
// the stored object first and write it back complete.
Status put_relay_kv(const CloudflareConfig& config, std::string_view key, const nlohmann::json& value) {
  if (!config.links_kv) return fail(detail_relay_admin::links_store_missing());
  bound::HttpRequest http = detail_relay_admin::request_for(config, "PUT", detail_relay_admin::kv_path(config, key));
  http.headers.emplace_back("Content-Type", "application/json");
  auto answer = bound::bounded_http_request_text(http, value.dump());
  if (!answer) return fail("cloudflare KV put {}: {}", key, answer.error().to_string());
  if (answer->status < 200 || answer->status > 299) return fail("cloudflare KV put {}: HTTP {}", key, answer->status);
  nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  // An unreadable body is turned into null so the next test refuses it and the message ends in
  // "null".
  if (body.is_discarded()) body = nullptr;
  if (!body.is_object() || body.value("success", nlohmann::json()) != nlohmann::json(true))
    return fail("cloudflare: {}", detail_relay_admin::errors_of(body));
  return ok();
}

nlohmann::json relay_link_value(std::string_view hash, uint64_t at) {
  return nlohmann::json{{"hash", std::string(hash)}, {"at", at}};
}

// Both inputs are checked before the value is built, so relay_link writes nothing for a bad tenant
// name or for a hash with capitals or another length than 64.
Result<nlohmann::json> relay_link_request(std::string_view tenant, std::string_view hash, uint64_t now) {
  HX_TRY(detail_relay_admin::check_tenant(tenant));
  const bool lower_hex = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!lower_hex) return fail("the hash is 64 lowercase hex digits");
  return relay_link_value(hash, now);
}

Result<CloudflareRequest> relay_unlink_request(std::string_view links_kv, std::string_view tenant) {
  HX_TRY(detail_relay_admin::check_tenant(tenant));
  // The slash is written escaped by hand and must agree with url_key: relay_link stores under
  // "link/acme", which kv_path also turns into "link%2Facme". If the two differed, unlinking would
  // miss the entry.
  return CloudflareRequest{fmt::format("/storage/kv/namespaces/{}/values/link%2F{}", links_kv, tenant), std::nullopt,
                           "DELETE"};
}

// "non_identity" is Access's decision for service credentials: a request showing this token passes
// without a user signing in.
nlohmann::json relay_check_policy(std::string_view token_id) {
  return nlohmann::json{{"name", std::string(kRelayCheckPolicy)},
                        {"decision", "non_identity"},
                        {"include", nlohmann::json::array({{{"service_token", {{"token_id", std::string(token_id)}}}}})},
                        {"precedence", 2}};
}

// Sets the list to exactly this one client id, dropping earlier ones, or removes the member when
// there is none. Other members stay, and a config that is not an object comes back unchanged.
nlohmann::json set_relay_service_tokens(nlohmann::json config, const std::optional<std::string>& client_id) {
  if (!config.is_object()) return config;
  if (client_id) config["service_tokens"] = nlohmann::json::array({*client_id});
  else config.erase("service_tokens");
  return config;
}

bool gates_marketing_app(std::string_view destination) {
  while (destination.starts_with("https://")) destination.remove_prefix(8);
  while (destination.starts_with("http://")) destination.remove_prefix(7);
  const size_t slash = destination.find('/');
  // A bare host names no path and is not counted.
  if (slash == std::string_view::npos) return false;
  const std::string_view host = destination.substr(0, slash);
  const std::string_view path = destination.substr(slash);
  if (host.find('.') == std::string_view::npos || host.starts_with("app.")) return false;
  return path == "/app" || path == "/app*" || path.starts_with("/app/");
}

// Gives one line per app that has a matching destination, gathered from the three members an app
// may list its addresses in. A missing or oddly typed member adds nothing.
std::vector<std::string> apps_gating_marketing_app(const nlohmann::json& apps) {
  using json = nlohmann::json;
  std::vector<std::string> lines;
  for (const json& app : detail_relay_admin::list_or_empty(apps)) {
    if (!app.is_object()) continue;
    std::vector<std::string> dests;
    // The members are copied out first: the lists are walked by reference.
    const json destinations = app.value("destinations", json());
    const json hosted = app.value("self_hosted_domains", json());
    for (const json& d : detail_relay_admin::list_or_empty(destinations))
      if (d.is_object() && d.contains("uri") && d["uri"].is_string()) dests.push_back(d["uri"].get<std::string>());
    if (app.contains("domain") && app["domain"].is_string()) dests.push_back(app["domain"].get<std::string>());
    for (const json& d : detail_relay_admin::list_or_empty(hosted))
      if (d.is_string()) dests.push_back(d.get<std::string>());
    // The same address can stand in more than one of those members; sorting first lets unique
    // reduce it to one mention.
    std::sort(dests.begin(), dests.end());
    dests.erase(std::unique(dests.begin(), dests.end()), dests.end());
    std::erase_if(dests, [](const std::string& d) { return !gates_marketing_app(d); });
    if (dests.empty()) continue;
    lines.push_back(fmt::format("{} {}: {}", detail_relay_admin::text_or(app, "id", "?"),
                                detail_relay_admin::text_or(app, "name", "?"), fmt::join(dests, ", ")));
  }
  return lines;
}

Result<std::vector<std::string>> relay_link(std::string_view tenant, const std::optional<std::string>& hash,
                                            bool remove) {
  HX_ASSIGN(CloudflareConfig config, load_cloudflare_config());
  if (!config.links_kv) return fail(detail_relay_admin::links_store_missing());
  // Removal is decided first, so a hash given along with it is ignored.
  if (remove) {
    HX_ASSIGN(CloudflareRequest request, relay_unlink_request(*config.links_kv, tenant));
    HX_TRY(cloudflare_call(config, request));
    return std::vector<std::string>{fmt::format("unlinked {}", tenant)};
  }
  if (!hash) return fail("give the hash, or --remove");
  // This also checks the tenant name, and so must come before the name goes into the key below.
  HX_ASSIGN(nlohmann::json value, relay_link_request(tenant, *hash, core::now_unix_secs()));
  HX_TRY(put_relay_kv(config, fmt::format("link/{}", tenant), value));
  return std::vector<std::string>{
      fmt::format("linked {}; its daemon is let in at its next attempt (KV takes up to a minute)", tenant)};
}

// The order matters: the app is looked up before a token is made, so a missing app leaves nothing
// behind. The policy then needs the new token's id, and the relay's config its client id.
Result<std::vector<std::string>> access_check_on() {
  using json = nlohmann::json;
  HX_ASSIGN(CloudflareConfig config, load_cloudflare_config());
  HX_ASSIGN(std::optional<std::string> app, find_access_app(config));
  if (!app) return fail("no Access app `{}` (none is made any more: #1495)", kRelayAppName);
  HX_ASSIGN(json token, cloudflare_call(config, {"/access/service_tokens",
                                                 json{{"name", std::string(kRelayCheckToken)}, {"duration", "24h"}},
                                                 "POST"}));
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (token.is_object() && token.contains(key) && token[std::string(key)].is_string())
      return token[std::string(key)].get<std::string>();
    return std::nullopt;
  };
  const auto id = text("id");
  if (!id) return fail("no token id");
  const auto client_id = text("client_id");
  if (!client_id) return fail("no client id");
  // Cloudflare hands out the client secret only when the token is created, so it has to be taken
  // from this answer and shown in the returned lines.
  const auto secret = text("client_secret");
  if (!secret) return fail("no client secret");
  HX_TRY(cloudflare_call(config, {fmt::format("/access/apps/{}/policies", *app), relay_check_policy(*id), "POST"}));
  HX_ASSIGN(std::optional<json> stored, read_relay_access_config(config));
  // Reads the stored config and writes it back with the new client id, keeping its other settings;
  // when nothing is stored it starts from an empty object.
  HX_TRY(put_relay_kv(config, "config/access", set_relay_service_tokens(stored.value_or(json::object()), client_id)));
  return std::vector<std::string>{
      fmt::format("service token {} (temporary; `halvorix cloud access check-off` removes it)", *id),
      fmt::format("CF_ACCESS_CLIENT_ID={}", *client_id), fmt::format("CF_ACCESS_CLIENT_SECRET={}", *secret)};
}

// Undoes access_check_on by looking up names rather than remembered ids, so leftovers of several
// runs go together. Finding nothing to delete is no failure, and it can be run again.
Result<std::vector<std::string>> access_check_off() {
  using json = nlohmann::json;
  HX_ASSIGN(CloudflareConfig config, load_cloudflare_config());
  HX_ASSIGN(std::optional<std::string> app, find_access_app(config));
  std::vector<std::string> said;
  auto named = [](const json& e, std::string_view name) {
    return e.is_object() && e.value("name", json()) == json(name) && e.contains("id") && e["id"].is_string();
  };
  // Without the app there are no policies to look for, but the token and the config entry are
  // still dealt with.
  if (app) {
    HX_ASSIGN(json policies, cloudflare_call(config, {fmt::format("/access/apps/{}/policies", *app), std::nullopt, "GET"}));
    for (const json& p : detail_relay_admin::list_or_empty(policies)) {
      if (!named(p, kRelayCheckPolicy)) continue;
      const std::string id = p["id"].get<std::string>();
      HX_TRY(cloudflare_call(config, {fmt::format("/access/apps/{}/policies/{}", *app, id), std::nullopt, "DELETE"}));
      said.push_back(fmt::format("deleted policy {}", id));
    }
  }
  HX_ASSIGN(json tokens, cloudflare_call(config, {"/access/service_tokens", std::nullopt, "GET"}));
  for (const json& t : detail_relay_admin::list_or_empty(tokens)) {
    if (!named(t, kRelayCheckToken)) continue;
    const std::string id = t["id"].get<std::string>();
    HX_TRY(cloudflare_call(config, {fmt::format("/access/service_tokens/{}", id), std::nullopt, "DELETE"}));
    said.push_back(fmt::format("deleted service token {}", id));
  }
  HX_ASSIGN(std::optional<json> stored, read_relay_access_config(config));
  // Written only when a config exists; removing tokens does not create an empty one.
  if (stored) HX_TRY(put_relay_kv(config, "config/access", set_relay_service_tokens(std::move(*stored), std::nullopt)));
  said.emplace_back("relay config: no service tokens");
  return said;
}

// Sends one GET, changes nothing and ends in an error in every case: the retirement text, or the
// failure of loading the config or listing the apps.
Result<std::vector<std::string>> access_setup_retired() {
  HX_ASSIGN(CloudflareConfig config, load_cloudflare_config());
  HX_ASSIGN(nlohmann::json apps, cloudflare_call(config, {"/access/apps?per_page=100", std::nullopt, "GET"}));
  const std::vector<std::string> lines = apps_gating_marketing_app(apps);
  std::string text = fmt::format(
      "`halvorix cloud access setup` is retired (#1495): it put Cloudflare Access on the marketing hosts' /app ({}), "
      "which intercepted the redirect to the console and looped. The console lives only on app.<domain>, behind "
      "Halvorix's own sign-in, and the marketing hosts' /app only redirect there. No Access app is made.",
      detail_relay_admin::kMarketingApps);
  // The list of apps is appended only when some were found, so the message does not end in an
  // empty heading.
  if (!lines.empty())
    text += fmt::format(
        "\nStill gating a marketing /app (delete each in Zero Trust \u2192 Access \u2192 Applications; "
        "runbooks/halvorix-dev.md \u00a71.6):\n{}",
        fmt::join(lines, "\n"));
  return fail(Error(std::move(text)));
}

}  // namespace halvorix::daemon::cloud
