/*
 * Turns one request into one response through an ordered chain of checks where the first match
 * returns. `route_request` splits the target once, then tries fixed paths, setup, operator,
 * host-token and hub routes and the public site, and leaves the rest to `tenant_choice`. Helpers
 * that return an optional decline with nullopt and the chain goes on, so moving a row changes
 * which handler gets a request. `answer_before_body` is a separate check on the head alone, where
 * nullopt means no objection.
 */
#include "daemon/web/router.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/costs/side_services.hpp"
#include "daemon/web/hub_forms.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/setup_wizard.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/webhook/intake.hpp"

namespace halvorix::daemon {

namespace detail_router {

// The theme switch: the cookie of the choice, and back to the page the form
// came from.
HttpResponse theme_switch(const HttpRequest& request) {
  const std::string to = form_text(parse_form_urlencoded(request.body_text()), "to");
  // A choice that `theme_word` does not accept is stored as "system" instead of being refused.
  const std::string_view theme = theme_word(to).value_or("system");
  std::string back = "/";
  if (auto referer = request.header("referer")) {
    const size_t scheme = referer->find("://");
    if (scheme != std::string_view::npos) {
      const size_t slash = referer->find('/', scheme + 3);
      if (slash != std::string_view::npos) back = std::string(referer->substr(slash));
    }
  }
  // What was cut out can still begin with two slashes, which a browser reads as another host, so
  // it passes through `local_redirect_path` before it becomes the Location.
  HttpResponse out = redirect_see_other(local_redirect_path(back));
  out.headers.emplace_back("Set-Cookie", year_lax_cookie(kThemeCookie, theme));
  return out;
}

HttpResponse ca_certificate(const WebState& state) {
  std::optional<std::string> pem = state.tls ? current_ca_pem(*state.tls) : std::nullopt;
  if (!pem) return error_response(404, "the UI's certificate is not from this install's CA");
  HttpResponse out;
  out.content_type = "application/x-pem-file";
  out.headers.emplace_back("Content-Disposition", "attachment; filename=halvorix-ca.crt");
  out.body = std::move(*pem);
  return out;
}

// Matches the whole path against the generated table once all leading slashes are gone, as the
// table's paths carry none. No match is nullopt, not a 404, because the router tries this for GET
// paths that belong to later rows.
std::optional<HttpResponse> api_document(const WebState& state, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  for (const auto& doc : api_doc_table(state.version)) {
    if (doc.path != path) continue;
    HttpResponse out;
    out.content_type = doc.path.ends_with(".md") ? "text/markdown; charset=utf-8" : "application/json";
    out.headers.emplace_back("Cache-Control", "public, max-age=300");
    out.body = doc.text;
    return out;
  }
  return std::nullopt;
}

// A forge's webhook delivery; the body goes on as the bytes that came.
HttpResponse forge_delivery(const LiveTenant& tenant, const HttpRequest& request) {
  forge::DeliveryHeaders headers;
  // Names that begin with ':' are HTTP/2 pseudo-headers such as ":path", not headers the forge
  // set.
  for (const auto& [name, value] : request.headers)
    if (!name.starts_with(':')) headers.emplace(name, value);
  const auto outcome =
      check_forge_delivery(*tenant.service, *tenant.secrets, headers, request.body, core::now_unix_secs());
  // Refused and accepted deliveries both answer JSON with an "ok" flag, and in both the outcome
  // chooses the HTTP status.
  if (!outcome)
    return json_response(outcome.error().status, nlohmann::json{{"error", outcome.error().text}, {"ok", false}});
  return json_response(outcome_status(*outcome), nlohmann::json{{"ok", true}, {"result", outcome_word(*outcome)}});
}

// A file of the pages compiled into the program (`/assets/`, or the
// console's icons), kept by browsers for an hour.
HttpResponse built_in_file(const std::shared_ptr<const WebPages>& pages, std::string_view name, bool icon) {
  // No installed pages and an unknown name end in the same 404; the null test must come first,
  // since both lookups go through `pages`.
  const std::optional<BuiltInFile> file = !pages ? std::nullopt : icon ? pages->icon(name) : pages->asset(name);
  if (!file) return error_response(404, "not found");
  HttpResponse out;
  out.content_type = file->content_type;
  out.fixed_body = file->bytes;
  out.headers.emplace_back("Cache-Control", "public, max-age=3600");
  return out;
}

// Compares whole path segments: for root "/app", "/app" and "/app/x" match but "/apple" does not,
// as its character at index 4 is 'p'. The size test keeps that index inside the path. `root` must
// have no trailing slash, or paths below it stop matching.
bool is_path_or_below(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The public site's answer for a path below "/site" ("" for "/site").
std::optional<HttpResponse> site_answer(std::string_view rest) {
  // Nullopt when no pages are installed or the site has no such page, so the caller's later rows
  // still get the request.
  auto pages = installed_web_pages();
  if (!pages) return std::nullopt;
  auto site = pages->site_page(rest.empty() ? std::string_view("/") : rest);
  if (!site) return std::nullopt;
  if (site->location) return redirect_see_other(*site->location);
  // The site's content types, as texts that live for the whole run.
  static constexpr std::string_view kTypes[] = {
      "text/html; charset=utf-8",        "text/markdown; charset=utf-8",    "text/plain; charset=utf-8",
      "application/xml; charset=utf-8",  "application/json; charset=utf-8", "application/manifest+json",
      "image/x-icon",                    "image/svg+xml",                   "image/png"};
  HttpResponse out;
  out.status = site->status;
  out.content_type = "application/octet-stream";
  // Assigns the table's text, not the equal one held by `site`, which ends with this function. A
  // type not in the table goes out as application/octet-stream, so a new site type needs an entry
  // above.
  for (std::string_view type : kTypes)
    if (type == site->content_type) out.content_type = type;
  out.body = std::move(site->body);
  return out;
}

// Whether the request is on the host that serves the public site: the hub's
// own address under its pages domain.
bool on_public_site_host(const WebState& state, const HttpRequest& request) {
  if (!state.hub || !state.pages_domain) return false;
  std::string_view host = request.header("host").value_or("");
  // Drops the port, so "Forge:8443" is compared as "forge"; without a colon `find` gives npos and
  // the whole host stays.
  host = host.substr(0, host.find(':'));
  return base::ascii_lower(host) == base::ascii_lower(*state.pages_domain);
}

// The paths the router answers itself on the site's host, whatever the
// site holds: the API, MCP, the live stream, signing in and out, and links.
bool kept_from_public_site(std::string_view path) {
  // Matching is by segment, so "/d/x" is kept but "/docs" is the site's. A GET path answered by
  // `tenant_choice` must be listed here, or a site page of the same name takes it on the site's
  // host.
  for (std::string_view root : {"/api", "/mcp", "/live", "/login", "/logout", "/oauth", "/open", "/d"})
    if (is_path_or_below(path, root)) return true;
  return false;
}

}  // namespace detail_router

// Cuts at the first '?', so "/a?b=1?c" gives path "/a" and query "b=1?c". `full_path` keeps a
// project prefix and `page_path` loses it; without a prefix both are equal and `project` stays
// unset.
RouteTarget split_target(std::string_view target) {
  RouteTarget out;
  const size_t q = target.find('?');
  out.full_path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (auto split = split_project_prefix(out.full_path)) {
    out.project = std::move(split->first);
    out.page_path = std::move(split->second);
  } else {
    out.page_path = out.full_path;
  }
  return out;
}

// Rows that test `path` also match below a project prefix, while rows that test `target.full_path`
// match only at the root. Choose between them deliberately when adding a row.
HttpResponse route_request(WebState& state, const HttpRequest& request) {
  namespace d = detail_router;
  const RouteTarget target = split_target(request.target);
  const std::string_view path = target.page_path;
  const HttpMethod method = request.method;
  const bool get = method == HttpMethod::get;
  const bool post = method == HttpMethod::post;

  // Row 1: a daemon's origin on the hub.
  if (auto origin = hub_origin_route(state, request, target)) return std::move(*origin);
  if (get && path == "/ca.crt") return d::ca_certificate(state);
  // The variable only has to be set, whatever its value. The 5 characters dropped are "/site",
  // which leaves "" or a path starting with '/'.
  if (get && d::is_path_or_below(target.full_path, "/site") && std::getenv("HALVORIX_SITE_PREVIEW"))
    if (auto site = d::site_answer(std::string_view(target.full_path).substr(5))) return std::move(*site);
  // Signing in and choosing a theme set cookies: only this site's own pages
  // may post them, so a page elsewhere cannot sign a browser in as someone else.
  if (post && (path == "/theme" || path == "/login") && !same_origin(request.headers)) {
    if (path == "/login")
      return sign_in_response(403, state.version, "/", "Signing in is done from this site's own page.");
    return error_response(403, "a theme is chosen from this site's own pages", "permission_denied");
  }
  if (post && path == "/theme") return d::theme_switch(request);
  if (get && path.starts_with("/assets/")) return d::built_in_file(installed_web_pages(), path.substr(8), false);
  if (get)
    if (auto doc = d::api_document(state, path)) return std::move(*doc);
  if (get && path == "/favicon.ico") return d::built_in_file(installed_web_pages(), "favicon.ico", true);
  if (get && path.starts_with("/icons/")) return d::built_in_file(installed_web_pages(), path.substr(7), true);
  // There is no method test here, unlike the rows around it.
  if (path == "/healthz") return healthz(state, request.headers);
  if (post && path.starts_with("/hook/")) {
    const std::string_view tenant = path.substr(6);
    std::optional<LiveTenant> live = state.tenants ? state.tenants->lookup_tenant(tenant) : std::nullopt;
    // `forge_delivery` dereferences both pointers, so a tenant lacking either is answered like an
    // unknown one.
    if (!live || !live->service || !live->secrets) return error_response(404, "no such tenant");
    note_working_for(tenant);
    return d::forge_delivery(*live, request);
  }
  if (state.hub_state && d::is_path_or_below(target.full_path, "/app"))
    if (auto page = hub_app(state, request, target)) return std::move(*page);
  if (d::is_path_or_below(target.full_path, "/setup")) return setup_pages(state, request);
  // The setup row above has already taken "/setup", so this redirect cannot loop. Only the bare
  // root is sent there.
  if (get && target.full_path == "/" && (!state.tenants || state.tenants->live_tenants_empty()))
    return redirect_see_other("/setup");
  if (post && path == "/login" && state.has_host_access())
    if (auto signed_in = host_sign_in(state, request)) return std::move(*signed_in);
  if (auto console = operator_pages(state, request, target)) return std::move(*console);
  // Only the presence of the header is tested; the token itself is judged further down.
  // `operator_pages` has run before this and may already have answered the request.
  if (post && (path.starts_with("/api/") || path == "/mcp") && !request.header("authorization") &&
      is_hub_host(state, request.headers))
    return error_response(403, "a change through the API here takes a bearer token (Authorization), not the sign-in "
                               "cookie");
  if (state.has_host_access() && target.full_path.starts_with("/install/")) {
    HttpResponse out = install_pages(state, method, std::string_view(target.full_path).substr(9), target.query,
                                     request.headers, request.body_text());
    out.headers.emplace_back("Cache-Control", "no-store");
    return out;
  }
  if (state.has_host_access())
    if (auto token = bearer_token(request.headers)) {
      // A token that is not a host token is not refused here: it falls through to the hub and
      // tenant rows. One that is ends in this block, whatever the path.
      if (auto holder = authenticate_host_token(state.host_tokens(), *token)) {
        if (get && path == "/live") {
          if (!state.tenants) return error_response(404, "not found");
          return live_host_stream(*state.tenants, request.headers, target.query);
        }
        return host_token_routes(state, *holder, request, target);
      }
    }
  if (auto hub_api = hub_api_routes(state, request, target)) return std::move(*hub_api);
  // The hub's own host is the public site's: every other page is the site's.
  if (get && d::on_public_site_host(state, request) && !d::kept_from_public_site(target.full_path) &&
      !request.header("authorization"))
    if (auto site = d::site_answer(target.full_path)) return std::move(*site);
  // Returns a plain response, not an optional, so it also has to answer paths that nothing above
  // recognised.
  return tenant_choice(state, request, target);
}

// The `daemon::` qualifier is needed: inside the class the bare name finds this one-argument
// member and hides the free function.
HttpResponse WebRouter::route_request(const HttpRequest& request) { return daemon::route_request(*state_, request); }

std::string WebRouter::theme_page(std::string html, std::string_view cookie) {
  if (auto pages = installed_web_pages()) return pages->apply_theme(std::move(html), cookie);
  return html;
}

std::optional<HttpResponse> WebRouter::answer_before_body(const HttpRequest& head) {
  WebState& state = *state_;
  const std::string_view path = head.path();
  // Only methods other than GET are stopped early on these paths; a GET without a credential goes
  // on to `route_request`.
  const bool machine_face = path.starts_with("/api/") || path == "/mcp" || path == "/live";
  // The hub's site host answers its own refusal (row 17) with the body.
  if (machine_face && head.method != HttpMethod::get && !state.hub && !has_usable_credential(state, head.headers))
    return error_response(401, "a token is required");
  if (head.method == HttpMethod::post && path.starts_with("/hook/")) {
    const std::string_view tenant = path.substr(6);
    // Tests the name only. `route_request` looks the tenant up again and checks its service and
    // secrets there.
    if (!state.tenants || !state.tenants->lookup_tenant(tenant)) return error_response(404, "no such tenant");
  }
  return std::nullopt;
}

}  // namespace halvorix::daemon
