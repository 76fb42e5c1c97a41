/*
 * Keeps the tenant's record of its hub and answers page requests that the hub signs for its users.
 * pin_hub writes the key from the first hello and holds later ones to it, while bind_cloud_user
 * edits who may come in and at which scope. answer_hub_page reads that record for each request, so
 * a changed binding counts from the next page. It checks the assertion and the binding, then runs
 * the page router as a caller with the bound scope; refusals travel back as pages too.
 */
#include "daemon/cloud/hub_pin.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/pull/host_links.hpp"
#include "hub/hub_assertion.hpp"

template <>
struct halvorix::base::Shape<halvorix::daemon::HubPin> {
  using R = halvorix::daemon::HubPin;
  static constexpr std::string_view name = "Pin";
  static constexpr bool strict = false;
  // `org` and `daemon` may be absent from the file, but answer_hub_page refuses all requests until
  // both are known.
  static constexpr auto keys = KeyList{key("key", &R::key, must), key("bound", &R::bound, must),
                                       key("org", &R::org, omit_empty), key("daemon", &R::daemon, omit_empty)};
};

namespace halvorix::daemon {

namespace detail_hub_pin {

constexpr std::string_view kPinKey = "cloud-hub.json";
// Measured on the page before JSON escaping, hence below the link's 1048576 bytes: 148576 are left
// for escapes and the envelope.
constexpr size_t kPageLimit = 900000;

// The nonces of relayed requests seen in the last 120 s, for every tenant.
hub::SeenNonces& seen_nonces() {
  // Never destroyed, so a link thread still running while the process exits does not use a dead
  // object.
  static auto* seen = new hub::SeenNonces();
  return *seen;
}

// A missing member, one that is not a string and a parent that is not an object all read as empty,
// so callers have one case to test.
std::string text_member(const nlohmann::json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The hub's address when it is an http address of printable characters
// that cannot break out of an attribute; trailing slashes dropped.
std::string shell_hub_address(const nlohmann::json& shell) {
  std::string hub = text_member(shell, "hub");
  if (hub.size() < 4 || !hub.starts_with("http")) return {};
  for (char c : hub)
    if (c < 33 || c > 126 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>') return {};
  while (hub.ends_with('/')) hub.pop_back();
  return hub;
}

}  // namespace detail_hub_pin

Result<std::optional<HubPin>> read_hub_pin(const seam::TenantStore& store) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, detail_hub_pin::kPinKey));
  if (!bytes) return std::optional<HubPin>();
  auto pin = base::from_json_bytes<HubPin>(*bytes);
  if (!pin) return std::optional<HubPin>();
  return std::optional<HubPin>(std::move(*pin));
}

Status write_hub_pin(const seam::TenantStore& store, const HubPin& pin) {
  return seam::store_write(store, detail_hub_pin::kPinKey, base::to_json_pretty(pin));
}

Status pin_hub(const seam::TenantStore& store, const nlohmann::json& hello) {
  const std::string key = detail_hub_pin::text_member(hello, "key");
  // A hello without a key is accepted but pins nothing.
  if (key.empty()) return ok();
  HX_ASSIGN(std::optional<HubPin> pin, read_hub_pin(store));
  // Turns empty into absent, the form the record has, so a name missing on both sides compares as
  // equal below.
  const auto named = [&](const char* member) -> std::optional<std::string> {
    std::string text = detail_hub_pin::text_member(hello, member);
    if (text.empty()) return std::nullopt;
    return text;
  };
  if (!pin) {
    HubPin made{key, {}, named("org"), named("daemon")};
    // The owner is bound at this first pin alone; later hellos leave `bound` untouched, so an
    // owner unbound here stays unbound when the link comes back.
    if (std::string owner = detail_hub_pin::text_member(hello, "owner"); !owner.empty())
      made.bound[owner] = "operate";
    return write_hub_pin(store, made);
  }
  // The error goes up to the link's attempt and ends it, with the stored record unchanged.
  if (pin->key != key)
    return fail("the hub's assertion key changed: this daemon pinned another (cloud connect again to trust this one)");
  // A claim repeated under another name renames the daemon at its next link.
  if (pin->org == named("org") && pin->daemon == named("daemon")) return ok();
  pin->org = named("org");
  pin->daemon = named("daemon");
  return write_hub_pin(store, *pin);
}

Status bind_cloud_user(const seam::TenantStore& store, std::string_view user, const std::optional<std::string>& scope) {
  if (scope && *scope != "read" && *scope != "operate") return fail("a cloud user is bound at read or operate");
  HX_ASSIGN(std::optional<HubPin> pin, read_hub_pin(store));
  HubPin record = pin.value_or(HubPin{});
  // A user has one scope: binding at "operate" after "read" replaces it. No scope means unbind,
  // which does nothing to the table for a user who is not in it.
  if (scope) record.bound[std::string(user)] = *scope;
  else record.bound.erase(std::string(user));
  return write_hub_pin(store, record);
}

// The hub's end looks for `id` together with `status` to hand a message to its waiter, so both
// belong in each answer.
nlohmann::json relay_answer_html(std::string_view id, uint16_t status, std::string body) {
  return nlohmann::json{{"id", id}, {"status", status}, {"type", "text/html; charset=utf-8"}, {"body", std::move(body)}};
}

// The message is escaped because it can carry text from the request, such as the user's name.
nlohmann::json relay_not_here(std::string_view id, uint16_t status, std::string_view message) {
  return relay_answer_html(
      id, status, fmt::format("<!doctype html><meta charset=utf-8><title>Not here</title><p>{}</p>", html_escape(message)));
}

nlohmann::json answer_hub_page(const LiveTenant& tenant, std::string_view tenant_name, std::string_view id,
                               const nlohmann::json& http, uint64_t now) {
  namespace d = detail_hub_pin;
  auto pin = read_hub_pin(tenant.service->tenant_store());
  if (!pin || !*pin) return relay_not_here(id, 403, "this daemon has not pinned a hub yet");
  // Nothing in the request is acted on before this passes; the user and the nonce come from the
  // claims it returns, not from the request itself.
  auto claims = hub::check_hub_assertion((*pin)->key, http, now);
  if (!claims) return relay_not_here(id, 403, claims.error().to_string());
  // The hub signs for every daemon with one key: an assertion made for
  // another daemon (one that came by it could pass it on) is not taken here.
  if (!(*pin)->daemon || d::text_member(*claims, "daemon") != *(*pin)->daemon || !(*pin)->org ||
      d::text_member(*claims, "org") != *(*pin)->org)
    return relay_not_here(id, 403, "that assertion was made for another daemon");
  // Taken after the checks above, so a request that fails them does not use up a nonce. Here and
  // for `user` the code relies on check_hub_assertion to return both as strings, since get throws
  // on another type.
  if (!d::seen_nonces().take((*claims)["nonce"].get<std::string>(), now))
    return relay_not_here(id, 403, "that assertion was already used");
  const std::string user = (*claims)["user"].get<std::string>();
  auto bound = (*pin)->bound.find(user);
  if (bound == (*pin)->bound.end())
    return relay_not_here(
        id, 403, fmt::format("{} is not bound to a member of this daemon: an operator here runs `hub_bind`", user));
  TokenHolder caller;
  // The suffix tells a hub user from a local caller: "kim" acts as "kim@cloud".
  caller.id = fmt::format("{}@cloud", user);
  caller.who = caller.id;
  caller.scopes.add(TokenScope::read);
  // Read is given to each bound user; operate needs exactly that word in the record.
  if (bound->second == "operate") caller.scopes.add(TokenScope::operate);
  // The hub's chrome: read now, drawn once the hub's page frame is in the
  // pages; its address is used only when it is a plain http address.
  const nlohmann::json shell = http.is_object() && http.contains("shell") ? http["shell"] : nlohmann::json();
  (void)d::shell_hub_address(shell);
  // A method other than POST is handled as a plain view, with its form taken from the query and
  // not the body.
  const bool post = d::text_member(http, "method") == "POST";
  std::string path = d::text_member(http, "path");
  if (path.empty()) path = "/";
  const nlohmann::json form = parse_form_urlencoded(d::text_member(http, post ? "body" : "query"));
  PageRequest request = page_request(tenant, tenant_name, caller, install_version_text());
  request.now = now;
  auto page = page_router(request, path, form, post);
  if (!page) return relay_not_here(id, 404, "no such page");
  // A body of 899999 bytes still goes out and one of 900000 does not; the refusal costs this page,
  // where an oversized message would end the link.
  if (page->second.size() >= d::kPageLimit)
    return relay_not_here(id, 502, "that page is too large to carry over the link");
  return relay_answer_html(id, page->first, std::move(page->second));
}

}  // namespace halvorix::daemon
