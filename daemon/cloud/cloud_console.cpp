/*
 * Answers requests relayed from the cloud for one tenant, and keeps the binding that lets them in.
 * mint_console_claim makes a short-lived code, answer_console_claim trades it for a pin of issuer,
 * keys and org, and from then on answer_console_page and answer_console_status check each
 * request's token against that pin through authenticate. What a person may do is limited by both
 * their org role and the tenant's ceiling, and page data passes through console_page_call, which
 * limits the operations and redacts the results. The shared state is in the tenant store: the
 * config, the open claims and one audit log per day.
 */
#include "daemon/cloud/cloud_console.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/yaml_json.hpp"
#include "daemon/cloud/console_records.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "bound/http.hpp"
#include "core/list_utils.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/cloud/redaction.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/page_paths.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/words.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_cloud_console {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kConfig = "cloud/console.json";
constexpr std::string_view kClaims = "cloud/claims.json";

using Claim = ConsoleClaim;

// Safe to call on a request that isn't an object; it then reads as having no members.
std::string text_of(const nlohmann::json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Audit entries and answers name keys by id alone, so the key text stays out of them.
nlohmann::json kids(const std::vector<CloudKey>& keys) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& k : keys) out.push_back(k.kid);
  return out;
}

nlohmann::json pin_json(const ConsolePin& p) { return base::to_json_value(p); }

// A missing file means no open claims, but one that can't be read is an error. Treating it as
// empty would drop the open claims at the next write.
Result<std::vector<Claim>> read_claims(TenantService& service) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(service.tenant_store(), kClaims));
  if (!bytes) return std::vector<Claim>{};
  auto claims = read_console_claims(*bytes);
  if (!claims) return fail(std::move(claims.error()).context("cloud/claims.json"));
  return std::move(*claims);
}

Status write_claims(TenantService& service, const std::vector<Claim>& claims) {
  return seam::store_write(service.tenant_store(), kClaims, console_claims_text(claims));
}

// Shared by claim minting and the key refresh in authenticate. Statuses from 400 up and bodies
// over 1 MiB are refused before parsing, and read_cloud_keys then insists that the document names
// this same console as its issuer.
Result<std::vector<CloudKey>> fetch_cloud_keys(const std::string& console) {
  const std::string url = fmt::format("{}/.well-known/halvorix-keys.json", console);
  bound::HttpRequest req = bound::http_request(bound::bounded_http_agent_default(), "GET", url);
  req.body_cap = 1 << 20;
  auto got = bound::bounded_http_request(req);
  if (!got) return fail(std::move(got.error()).context("the cloud's keys ({})", url));
  if (got->status >= 400 || got->body_over_cap)
    return fail(Error(fmt::format("status {}", got->status)).context("the cloud's keys ({})", url));
  return read_cloud_keys(console, got->body);
}

// This label becomes the caller's id for page operations. Without an email it falls back to the
// subject, so person "u7" appears as "cloud:u7".
std::string who_label(const CloudIdentity& id) {
  return id.email.empty() ? fmt::format("cloud:{}", id.sub) : id.email;
}

nlohmann::json who_json(const CloudIdentity& id) {
  return nlohmann::json{{"sub", id.sub}, {"email", id.email}, {"org", id.org}, {"role", org_role_word(id.role)}};
}

// Here "ok" says that the install produced a page, not that the request succeeded: refusals with
// status 401, 403 or 404 use this form too. not_ok is for when there is no page to show.
nlohmann::json page_result(uint16_t status, std::string body) {
  return nlohmann::json{
      {"ok", true},
      {"result", {{"status", status}, {"type", "text/html; charset=utf-8"}, {"body", std::move(body)}}}};
}

nlohmann::json not_ok(const Error& e) { return nlohmann::json{{"ok", false}, {"error", e.to_string()}}; }

// The identity of a console request, or the answer that refuses it.
std::variant<CloudIdentity, nlohmann::json> authenticate(TenantService& service, ConsoleConfig& config,
                                                         const nlohmann::json& request, const std::string& req,
                                                         uint64_t now) {
  // The tenant's own id is the audience that the token must name, so a token made for another
  // tenant fails here.
  const std::string tenant = service.tenant_id.str();
  // An unbound tenant has no keys to check anything with, so the person gets setup steps and the
  // token isn't even read.
  if (!config.issuer)
    return page_result(401, html_escape(fmt::format(
                                "The cloud console is not set up for {} yet: on the install, an operator mints a claim "
                                "(`halvorix call cloud_claim`) and an admin of your org opens its link at the cloud.",
                                tenant)));
  const std::string token = text_of(request, "token");
  // Adds the org check that verify_cloud_assertion leaves to its caller: a token properly signed
  // by the pinned issuer is still refused when its org isn't the one bound. Both the first try and
  // the try after a key refresh go through this.
  auto verify = [&](const ConsolePin& pin) -> Result<CloudIdentity> {
    HX_ASSIGN(CloudIdentity id, verify_cloud_assertion(token, pin.iss, pin.keys, tenant, req, now));
    if (id.org != pin.org) return fail("for another org");
    return id;
  };
  Result<CloudIdentity> id = verify(*config.issuer);
  // New keys are fetched only when the check failed, the token names an unknown key id, and 600
  // seconds have passed since the last stored fetch. With keys fetched at 1000, a refresh can
  // happen from 1600 on. This lets the issuer change keys without a new claim, while other
  // failures cause no network call.
  if (!id && token_kid_unpinned(token, config.issuer->keys) && now >= config.issuer->fetched + 600) {
    auto refreshed = [&]() -> Result<CloudIdentity> {
      HX_ASSIGN(std::optional<std::string> link, read_cloud_link(service.tenant_store()));
      if (!link) return fail("this tenant is not linked to the cloud");
      const std::optional<std::string> console = console_address(*link);
      // The address is worked out again from the current link and must still equal the pinned
      // issuer. A tenant since linked elsewhere must be bound again with a claim instead of
      // quietly taking another cloud's keys.
      if (!console || *console != config.issuer->iss) return fail("the link no longer points at {}", config.issuer->iss);
      HX_ASSIGN(std::vector<CloudKey> keys, fetch_cloud_keys(*console));
      // Read again after the network call so that a ceiling changed in the meantime isn't
      // overwritten by the older copy held by the caller.
      HX_ASSIGN(ConsoleConfig fresh, read_console_config(service));
      if (fresh.issuer) {
        fresh.issuer->keys = keys;
        fresh.issuer->fetched = now;
        HX_TRY(write_console_config(service, fresh));
        // The caller's config is updated too, since answer_console_page reads the ceiling from it
        // after this returns.
        config = fresh;
      }
      append_console_audit(service, now, {{"what", "keys"}, {"iss", *console}, {"kids", kids(keys)}});
      // The fetch alone admits nobody: the same token must now pass every check against the new
      // keys.
      return verify(*config.issuer);
    }();
    id = std::move(refreshed);
  }
  if (id) return *id;
  // The path is recorded as it came and stays null for requests without one, such as status
  // requests.
  nlohmann::json path = request.is_object() && request.contains("path") ? request["path"] : nlohmann::json();
  append_console_audit(service, now,
                       {{"what", "refused"}, {"why", fmt::format("token: {}", id.error().to_string())}, {"path", path}});
  // The precise reason goes to the audit log above, and the page carries only this general text.
  return page_result(401, html_escape("The sign-in could not be checked by the install. Sign in again."));
}

// Page paths open to the cloud under either ceiling, matched exactly. "/backends" is left out
// because answer_console_page adds it only when the ceiling is operate. A new page has to be
// listed here before the cloud can show it.
constexpr std::string_view kServed[] = {"/",        "/move",     "/work",     "/flow",  "/cost",    "/queue",
                                         "/waste",   "/tests",    "/changes",  "/releases", "/projects"};

// Operations a cloud page may run under either ceiling. An operation in neither this list nor the
// next is refused, so new ones stay closed until they are listed.
constexpr std::string_view kAlwaysOps[] = {"health",  "alarms", "move",     "moves",   "jobs",      "flow",
                                           "work",    "my_work", "repos",   "projects", "costs",    "spend",
                                           "whatif",  "shadow", "flakes",   "agents",  "plans",     "landed",
                                           "ladders", "latency", "verdicts", "capacity", "questions"};
// Operations that also need the operate ceiling. "backends" is among them, in step with its page
// being served only then.
constexpr std::string_view kOperateOps[] = {"answer", "unquarantine", "backend_enable", "backend_disable",
                                            "backends"};

}  // namespace detail_cloud_console

// Derives the console's web address from the tenant's link. A wss link with host h and path /x
// gives https with host app.h, while a ws link keeps its host, and any port, under plain http. The
// path is dropped; an empty host or another scheme gives none.
std::optional<std::string> console_address(std::string_view link) {
  auto host_of = [](std::string_view rest) { return rest.substr(0, rest.find('/')); };
  if (link.starts_with("wss://")) {
    const std::string_view h = host_of(link.substr(6));
    if (!h.empty()) return fmt::format("https://app.{}", h);
  } else if (link.starts_with("ws://")) {
    const std::string_view h = host_of(link.substr(5));
    if (!h.empty()) return fmt::format("http://{}", h);
  }
  return std::nullopt;
}

// A missing file gives a default config, which callers treat as unbound when it holds no issuer.
Result<ConsoleConfig> read_console_config(TenantService& service) {
  namespace d = detail_cloud_console;
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(service.tenant_store(), d::kConfig));
  if (!bytes) return ConsoleConfig{};
  // A file that does not read fails: passing over its issuer would unbind
  // the console at the next write.
  auto link = read_console_link(*bytes);
  if (!link) return fail(std::move(link.error()).context("cloud/console.json"));
  return console_config_of(*link);
}

Status write_console_config(TenantService& service, const ConsoleConfig& config) {
  namespace d = detail_cloud_console;
  return seam::store_write(service.tenant_store(), d::kConfig, console_link_text(console_link_of(config)));
}

// The entry is taken by value so that the time can be stamped on it. Files are named by whole days
// since the epoch: 172800 / 86400 puts an entry in day 2. A failed append is only printed to
// stderr, so the action being recorded still goes ahead.
void append_console_audit(TenantService& service, uint64_t now, nlohmann::json entry) {
  entry["at"] = now;
  auto put = seam::store_append(service.tenant_store(), fmt::format("cloud/audit/{}.jsonl", now / 86400), entry.dump());
  if (!put)
    std::fprintf(stderr, "cloud console %s: audit not kept: %s\n", service.tenant_id.str().c_str(),
                 put.error().to_string().c_str());
}

// Everything that can fail for outside reasons, the link, the key fetch and the random bytes,
// comes before the claims are touched, so a failure there leaves the stored claims as they were.
Result<nlohmann::json> mint_console_claim(TenantService& service, uint64_t now) {
  namespace d = detail_cloud_console;
  HX_ASSIGN(std::optional<std::string> link, read_cloud_link(service.tenant_store()));
  if (!link) return fail("this tenant is not linked to the cloud (`cloud_connect`, by the operator)");
  const std::optional<std::string> console = console_address(*link);
  if (!console) return fail("the cloud link has no console address");
  HX_ASSIGN(std::vector<CloudKey> keys, d::fetch_cloud_keys(*console));
  HX_ASSIGN(std::string raw, exec::random_bytes(32));
  // The code is "hvc_" and 64 hex digits from 32 random bytes. It appears only in this answer; the
  // store gets its hash, so a lost code can't be recovered and a new claim must be minted.
  const std::string code = "hvc_" + base::lower_hex(raw);
  HX_ASSIGN(std::vector<d::Claim> claims, d::read_claims(service));
  // Expired claims are cleared at each minting, which keeps the file from growing. Others still
  // open are kept, so several codes can be valid at once.
  std::erase_if(claims, [&](const d::Claim& c) { return c.expires <= now; });
  // The console address and its keys are stored with the claim, so redeeming it needs no fetch and
  // is judged by the keys seen now. A claim minted at 1000 expires at 1900 and no longer works at
  // that second.
  claims.push_back({base::sha256_hex(code), now + 900, *console, keys});
  HX_TRY(d::write_claims(service, claims));
  append_console_audit(service, now, {{"what", "claim"}, {"iss", *console}, {"kids", d::kids(keys)}});
  return nlohmann::json{
      {"code", code},
      {"url", fmt::format("{}/claim/{}/{}", *console, service.tenant_id.str(), code)},
      {"expires", now + 900},
      {"cloud", *console},
      {"keys", d::kids(keys)},
      {"next", "An admin of your org opens the link while signed in at the cloud: it binds this tenant to that org, "
               "whose members then open its pages with their org role, up to this tenant's ceiling (`cloud_console`, "
               "read until raised). It works once."}};
}

// Without a ceiling this only reports the stored record; with one it changes the record, audits
// the change and returns the result.
Result<nlohmann::json> set_console_ceiling(TenantService& service, const std::optional<std::string>& ceiling,
                                           uint64_t now) {
  if (!ceiling) {
    // Nothing set and nothing asked: no record to show.
    HX_ASSIGN(std::optional<seam::Bytes> stored,
              seam::store_read(service.tenant_store(), detail_cloud_console::kConfig));
    if (!stored) return nlohmann::json();
  }
  // The whole config is read, changed and written back, so the pin survives a change of ceiling.
  HX_ASSIGN(ConsoleConfig config, read_console_config(service));
  if (ceiling) {
    // Lowering to read works even when unbound. Raising needs an issuer, and that test must stay
    // ahead of the plain operate branch, which would otherwise accept the change.
    if (*ceiling == "read") config.operate = false;
    else if (*ceiling == "operate" && !config.issuer)
      return fail("changes from the cloud need this tenant bound to an org first (`cloud_claim`)");
    else if (*ceiling == "operate") config.operate = true;
    else return fail("the ceiling is `read` or `operate`");
    HX_TRY(write_console_config(service, config));
    append_console_audit(service, now,
                         {{"what", "settings"},
                          {"ceiling", config.operate ? "operate" : "read"},
                          {"issuer", config.issuer ? nlohmann::json(fmt::format("cloud:{} org:{}", config.issuer->iss,
                                                                                 config.issuer->org))
                                                   : nlohmann::json()}});
  }
  return base::to_json_value(console_link_of(config));
}

// Returns the current pin and the audit entries of the last given days, today included, with the
// oldest day first.
Result<nlohmann::json> console_binds(TenantService& service, uint64_t days, uint64_t now) {
  HX_ASSIGN(ConsoleConfig config, read_console_config(service));
  const uint64_t today = now / 86400;
  // Zero days counts as one, so today's entries are always covered.
  const uint64_t span = std::max<uint64_t>(days, 1);
  // On day 20000 with a span of 7, the first day is 20001 - 7 = 19994, giving seven days. A span
  // longer than the days since the epoch starts at 0, because the unsigned subtraction would wrap.
  const uint64_t first = today + 1 >= span ? today + 1 - span : 0;
  nlohmann::json audit = nlohmann::json::array();
  for (uint64_t day = first; day <= today; ++day) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes,
              seam::store_read(service.tenant_store(), fmt::format("cloud/audit/{}.jsonl", day)));
    // A day without a file had nothing recorded and is passed over, but a read error fails the
    // whole call rather than leaving a silent gap.
    if (!bytes) continue;
    for (nlohmann::json& v : core::json_lines_values(base::utf8_lossy(*bytes))) audit.push_back(std::move(v));
  }
  return nlohmann::json{{"bound", config.issuer ? detail_cloud_console::pin_json(*config.issuer) : nlohmann::json()},
                        {"audit", audit}};
}

Result<nlohmann::json> unbind_console(TenantService& service, uint64_t now) {
  HX_ASSIGN(ConsoleConfig config, read_console_config(service));
  // With nothing bound there is no write and no audit entry, so calling this twice does no harm.
  if (!config.issuer) return nlohmann::json{{"removed", nullptr}};
  const ConsolePin former = *config.issuer;
  // Writing a default config drops the ceiling along with the pin, so a later binding doesn't
  // inherit it. The former pin was copied first for the audit entry and the answer.
  HX_TRY(write_console_config(service, ConsoleConfig{}));
  append_console_audit(service, now, {{"what", "unbind"}, {"iss", former.iss}, {"org", former.org}});
  return nlohmann::json{{"removed", detail_cloud_console::pin_json(former)}};
}

// The one way that a cloud page reaches tenant operations. The operate flag is the tenant's
// ceiling and decides which operations may be named; may_operate also takes in the person's role
// and decides the scope they run with.
Result<nlohmann::json> console_page_call(const LiveTenant& tenant, bool operate, const std::string& who,
                                         bool may_operate, const std::vector<std::string>& secrets,
                                         std::string_view op, const nlohmann::json& args) {
  namespace d = detail_cloud_console;
  const bool always = std::find(std::begin(d::kAlwaysOps), std::end(d::kAlwaysOps), op) != std::end(d::kAlwaysOps);
  const bool gated = std::find(std::begin(d::kOperateOps), std::end(d::kOperateOps), op) != std::end(d::kOperateOps);
  if (!always && !(gated && operate)) return fail("`{}` is not shown in the cloud: open this on the install", op);
  TokenHolder caller;
  caller.id = who;
  caller.who = who;
  caller.scopes.add(TokenScope::read);
  // A viewer under an operate ceiling gets past the list check above but still carries the read
  // scope alone.
  if (may_operate) caller.scopes.add(TokenScope::operate);
  auto answer = tenant_page_op(tenant, caller, op, args);
  if (!answer) return fail("{}", answer.error().to_string());
  // Secret values are removed from the answer before the page code sees it, so a page can't render
  // one from this data.
  redact_json_strings(*answer, secrets);
  return answer;
}

// Order matters here: the token is checked before anything is served, then the ceiling, redirects
// and the page list, and the secrets are loaded before any page is rendered.
nlohmann::json answer_console_page(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now) {
  namespace d = detail_cloud_console;
  TenantService& service = *tenant.service;
  const std::string name = service.tenant_id.str();
  auto config = read_console_config(service);
  if (!config) return d::not_ok(config.error());
  // Any method other than POST is handled as GET, and its body is ignored both here and in the
  // digest.
  const bool post = d::text_of(request, "method") == "POST";
  std::string path = d::text_of(request, "path");
  const std::string query = d::text_of(request, "query");
  const std::string body = post ? d::text_of(request, "body") : std::string();
  // Computed from the request as it arrived and compared with the digest inside the token, so a
  // token minted for one path, query or body doesn't open another.
  const std::string req = console_request_digest("page", post ? "POST" : "GET", path, query, body);
  auto who = d::authenticate(service, *config, request, req, now);
  if (auto* refusal = std::get_if<nlohmann::json>(&who)) return std::move(*refusal);
  const CloudIdentity& id = std::get<CloudIdentity>(who);
  const std::string label = d::who_label(id);
  // Assets are static files of the installed pages, so they need a valid token but skip the
  // ceiling, the redaction and the audit. The 8 is the length of "/assets/": "/assets/a.css" looks
  // up "a.css". The bytes travel as base64 because JSON strings can't carry arbitrary bytes.
  if (path.starts_with("/assets/")) {
    auto pages = installed_web_pages();
    auto file = pages ? pages->asset(path.substr(8)) : std::nullopt;
    if (!file) return d::page_result(404, "not found");
    return nlohmann::json{{"ok", true},
                          {"result",
                           {{"status", 200},
                            {"type", std::string(file->content_type)},
                            {"b64", forge::base64_encode(file->bytes)}}}};
  }
  // With a read ceiling every change stops here, whatever the person's role, and the refusal is
  // audited with their identity.
  if (post && !config->operate) {
    append_console_audit(service, now, {{"what", "refused"}, {"why", "ceiling read"}, {"path", path}, {"who", d::who_json(id)}});
    return d::page_result(403, html_escape(fmt::format("Changes from the cloud are off for {}: its ceiling is read. An "
                                                       "operator on the install raises it (`halvorix call "
                                                       "cloud_console ceiling=operate`).",
                                                       name)));
  }
  // Only reads are redirected: a 303 makes the browser follow with GET, which would lose a posted
  // form. The tenant's prefix is added because the path inside the request doesn't carry it.
  if (!post)
    if (auto moved = legacy_redirect(path, query))
      return nlohmann::json{{"ok", true}, {"result", {{"status", 303}, {"location", fmt::format("/d/{}{}", name, *moved)}}}};
  // The path must be on the cloud's own list and also be a known tenant page; either test alone
  // isn't enough.
  const bool served = std::find(std::begin(d::kServed), std::end(d::kServed), path) != std::end(d::kServed) ||
                      (path == "/backends" && config->operate);
  if (!served || !is_tenant_page_path(path)) return d::page_result(404, "not found");
  // Both sides must agree: an admin under a read ceiling gets false, and so does a viewer under an
  // operate ceiling.
  const bool may_operate = config->operate && id.role != OrgRole::viewer;
  auto secrets = cached_secret_values(service.tenant_id, *tenant.secrets);
  // Without the secret values nothing can be redacted, so the request fails instead of showing
  // pages that might contain them.
  if (!secrets) {
    std::fprintf(stderr, "cloud console %s: not answering: %s\n", name.c_str(), secrets.error().to_string().c_str());
    return nlohmann::json{{"ok", false},
                          {"error", "the install could not read its secrets to redact, so it shows nothing"}};
  }
  TokenHolder caller;
  caller.id = label;
  caller.who = label;
  caller.scopes.add(TokenScope::read);
  if (may_operate) caller.scopes.add(TokenScope::operate);
  PageRequest page = page_request(tenant, name, caller, install_version_text());
  page.now = now;
  const bool operate = config->operate;
  // The page's operations are routed through console_page_call, so the lists and the redaction
  // apply to whatever the page asks for. The closure copies what it uses, so it doesn't depend on
  // this function's locals.
  page.run = [tenant, operate, label, may_operate, values = *secrets](std::string_view op, const nlohmann::json& args) {
    return console_page_call(tenant, operate, label, may_operate, values, op, args);
  };
  // A posted change takes its fields from the body and a read takes them from the query; both were
  // covered by the digest.
  const nlohmann::json form = parse_form_urlencoded(post ? body : query);
  auto shown = page_router(page, path, form, post);
  if (!shown) return d::page_result(404, "not found");
  nlohmann::json done = form.is_object() && form.contains("do") ? form["do"] : nlohmann::json();
  // Written after the router has run, so a "change" entry means that the post was handled, not
  // that it succeeded. The form's "do" field is recorded only for posts.
  append_console_audit(service, now,
                       {{"what", post ? "change" : "page"}, {"path", path}, {"do", post ? done : nlohmann::json()},
                        {"who", d::who_json(id)}});
  const std::string_view theme = theme_word(d::text_of(request, "theme")).value_or("system");
  std::string html = std::move(shown->second);
  // The theme is handed over in the form of a cookie string. If the installed pages can't be had,
  // the HTML goes out as the router made it.
  if (auto pages = installed_web_pages()) html = pages->apply_theme(std::move(html), fmt::format("hvx_theme={}", theme));
  return d::page_result(shown->first, std::move(html));
}

// Gives the cloud a few counts for one tenant rather than a page. The health answer itself isn't
// passed on, only numbers taken from it with the tenant id and version.
nlohmann::json answer_console_status(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now) {
  namespace d = detail_cloud_console;
  TenantService& service = *tenant.service;
  auto config = read_console_config(service);
  if (!config) return d::not_ok(config.error());
  // The kind "status" with empty fields gives a digest of its own, so a page token can't be used
  // here, nor a status token for a page.
  auto who = d::authenticate(service, *config, request, console_request_digest("status", "", "", "", ""), now);
  if (auto* refusal = std::get_if<nlohmann::json>(&who)) return std::move(*refusal);
  TokenHolder caller;
  caller.id = d::who_label(std::get<CloudIdentity>(who));
  caller.who = caller.id;
  // Read scope is enough for health, so neither the role nor the ceiling is consulted.
  caller.scopes.add(TokenScope::read);
  auto health = tenant_page_op(tenant, caller, "health", nlohmann::json::object());
  if (!health) return d::not_ok(health.error());
  const nlohmann::json& h = *health;
  // A missing or differently typed field counts as 0 instead of failing the status. Each contains
  // test guards the const lookup after it.
  uint64_t running = h.is_object() && h.contains("running") && h["running"].is_number_unsigned()
                         ? h["running"].get<uint64_t>()
                         : 0;
  // Sums over the intake entries: waiting values of 2 and 3 and an entry without one give 5.
  uint64_t waiting = 0;
  if (h.is_object() && h.contains("flow") && h["flow"].is_object() && h["flow"].contains("intake") &&
      h["flow"]["intake"].is_array())
    for (const auto& e : h["flow"]["intake"])
      if (e.is_object() && e.contains("waiting") && e["waiting"].is_number_unsigned()) waiting += e["waiting"].get<uint64_t>();
  const uint64_t alarms = h.is_object() && h.contains("alarms") && h["alarms"].is_array() ? h["alarms"].size() : 0;
  return nlohmann::json{{"ok", true},
                        {"result",
                         {{"tenant", service.tenant_id.str()},
                          {"engine", install_version_text()},
                          {"running", running},
                          {"waiting", waiting},
                          {"alarms", alarms}}}};
}

// Redeems a code from mint_console_claim and binds the tenant to the org in the token. This is the
// step that authenticate relies on, so it checks the token itself, against the claim rather than
// the pin.
nlohmann::json answer_console_claim(const LiveTenant& tenant, const nlohmann::json& request, uint64_t now) {
  namespace d = detail_cloud_console;
  TenantService& service = *tenant.service;
  // The steps run in a lambda so that each can return early with an error; the end of the function
  // turns the outcome into the answer's ok or error form.
  auto redeemed = [&]() -> Result<nlohmann::json> {
    const std::string code = d::text_of(request, "code");
    const std::string hash = base::sha256_hex(code);
    HX_ASSIGN(std::vector<d::Claim> claims, d::read_claims(service));
    std::optional<d::Claim> taken;
    for (const auto& c : claims)
      if (!taken && c.expires > now && base::sha256_hex(c.hash) == base::sha256_hex(hash)) taken = c;
    // The claim is removed and the list written before the token is looked at. A code is therefore
    // spent by its first use even if a later check fails, and if the write fails nothing is bound.
    std::erase_if(claims, [&](const d::Claim& c) { return c.expires <= now || c.hash == hash; });
    HX_TRY(d::write_claims(service, claims));
    if (!taken) {
      append_console_audit(service, now, {{"what", "refused"}, {"why", "claim not valid"}});
      return fail("that claim is not valid here: used, expired or never made");
    }
    // The code stands in the path's place in the digest, so the token is good for this one claim
    // only.
    const std::string req = console_request_digest("claim", "POST", code, "", "");
    // Uses the issuer and keys saved at minting, since the tenant may have no pin yet or one for
    // another cloud. No org is compared, because this token is what says which org to bind.
    auto id = verify_cloud_assertion(d::text_of(request, "token"), taken->iss, taken->keys, service.tenant_id.str(),
                                     req, now);
    if (!id) {
      append_console_audit(service, now,
                           {{"what", "refused"}, {"why", fmt::format("claim token: {}", id.error().to_string())}});
      return fail("the cloud's word for that claim could not be checked here");
    }
    if (id->role != OrgRole::admin) {
      append_console_audit(service, now,
                           {{"what", "refused"},
                            {"why", "claim by a non-admin"},
                            {"sub", id->sub},
                            {"email", id->email},
                            {"org", id->org},
                            {"role", org_role_word(id->role)}});
      return fail("only an admin of the org binds an install to it");
    }
    HX_ASSIGN(ConsoleConfig config, read_console_config(service));
    // An operate ceiling survives only when the same org binds again, for example to renew its
    // keys. Binding to a different org starts at read, so the new org doesn't gain a permission
    // granted to the old one.
    const bool same_org = config.issuer && config.issuer->org == id->org;
    // The pin replaces any earlier one. Its last value, now, starts the 600-second wait before
    // authenticate may fetch keys again.
    ConsoleConfig bound{same_org && config.operate, ConsolePin{taken->iss, taken->keys, id->org, now}};
    HX_TRY(write_console_config(service, bound));
    append_console_audit(service, now,
                         {{"what", "bind"},
                          {"iss", taken->iss},
                          {"org", id->org},
                          {"sub", id->sub},
                          {"email", id->email},
                          {"role", "admin"},
                          {"ceiling", bound.operate ? "operate" : "read"}});
    return nlohmann::json{{"org", id->org}, {"tenant", service.tenant_id.str()}};
  }();
  if (!redeemed) return d::not_ok(redeemed.error());
  return nlohmann::json{{"ok", true}, {"result", *redeemed}};
}

}  // namespace halvorix::daemon
