// Sign-in, sign-out and the choice of tenant: the caller's credential, the
// tenant a request is for (its Host, its credential or the first running
// tenant), the password and token sign-in forms, the operator's host
// sign-in and sign-out.

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/accounts.hpp"
#include "daemon/sign_in_brake.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/web/service_questions.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_sign_in {

// What the password sign-in gave.
struct PasswordSignIn {
  std::optional<HttpResponse> answer;  // a refusal
  std::optional<std::string> session;  // the session token made
  std::optional<std::string> tenant;   // the tenant that accepted it
};

// The caller reads the result by what is set. An answer is final and is sent as it stands; session
// and tenant come together on success; all three empty means no name was typed, and the sign-in
// goes on with the token field.
PasswordSignIn password_sign_in_step(WebState& state, const nlohmann::json& form,
                                     const std::optional<std::pair<std::string, LiveTenant>>& host_tenant) {
  using Kind = PasswordVerdict::Kind;
  PasswordSignIn out;
  const std::string name = base::ascii_lower(trim_white(form_text(form, "user")));
  if (name.empty()) return out;
  const std::string next = local_redirect_path(form_text(form, "next"));
  // A name that could not be an account gets the same page as a wrong password, and neither the
  // brake nor a tenant's store is asked about it.
  if (!check_account_name(name)) {
    out.answer = sign_in_refused_page(state.version, next);
    return out;
  }
  std::vector<std::pair<std::string, LiveTenant>> candidates;
  // A Host that names a tenant limits the try to that tenant. Otherwise each live tenant is a
  // candidate.
  if (host_tenant)
    candidates.push_back(*host_tenant);
  else if (state.tenants)
    candidates = state.tenants->live_tenant_list();
  const uint64_t now = core::now_unix_secs();
  // The name is tried in every tenant at once under one ticket: braked in
  // any of them, it is tried in none (tried in the others alone, a right
  // password would be refused as wrong there).
  std::vector<std::string> brake_scopes;
  for (const auto& candidate : candidates) brake_scopes.push_back(candidate.first);
  auto ticket = brake_scopes.empty() ? std::nullopt : sign_in_brake().brake_check(brake_scopes, name);
  if (!ticket) {
    out.answer = sign_in_response(429, state.version, next, "Too many wrong tries for that name: wait five minutes.");
    return out;
  }
  const std::vector<std::pair<std::string, LiveTenant>>& tried = candidates;
  const std::string password = form_text(form, "password");
  std::optional<std::pair<std::string, TokenScopes>> accepted;
  bool busy = false;
  // The first tenant that accepts the password wins, so when two tenants share a name and password
  // the order of the list decides.
  for (const auto& [tenant_name, tenant] : tried) {
    const PasswordVerdict verdict = check_sign_in_password(tenant.service->tenant_store(), name, password);
    // Busy means the password was not judged, so the loop stops instead of going on to later
    // tenants. The flag then keeps the try from being counted as wrong and leads to the 503 below.
    if (verdict.kind == Kind::busy) {
      busy = true;
      break;
    }
    if (verdict.kind == Kind::right) {
      accepted = std::pair{tenant_name, verdict.scopes};
      break;
    }
  }
  // A name without an account counts as a wrong password, so the brake
  // tells nobody which names have one; a check that could not run counts
  // nothing.
  if (accepted) ticket->succeed(accepted->first);
  else if (!busy) ticket->fail();
  if (!accepted && busy) {
    HttpResponse refused = sign_in_response(503, state.version, next, "Too many sign-ins at once: try again in a moment.");
    refused.headers.emplace_back("Retry-After", "2");
    out.answer = std::move(refused);
    return out;
  }
  if (!accepted) {
    out.answer = sign_in_refused_page(state.version, next);
    return out;
  }
  const auto& [tenant_name, scopes] = *accepted;
  const LiveTenant* tenant = nullptr;
  // The lookup finds an entry, because the accepted name was copied from this same list. The
  // pointer stays valid since the list is not changed after this.
  for (const auto& [n, t] : tried)
    if (n == tenant_name) tenant = &t;
  // The session token is made in the accepting tenant's own store, with the scopes the password
  // check returned. It is later checked there like any other token of that tenant.
  auto minted = mint_for_session(TokenPlace::of(tenant->service->tenant_store()), name, scopes, kPasswordSessionSecs, now);
  if (!minted) {
    fmt::print(stderr, "halvorix: a sign-in for {} has no session: {}\n", name, minted.error().to_string());
    out.answer = sign_in_response(503, state.version, next,
                                  "That name and password are right, but no session could be started: try again "
                                  "in a moment.");
    return out;
  }
  out.session = std::move(minted->token);
  out.tenant = tenant_name;
  return out;
}

bool scopes_land_on_setup(const TokenHolder& holder) {
  return holder.scopes.has(TokenScope::operate) || holder.scopes.has(TokenScope::admin) ||
         holder.scopes.has(TokenScope::manage);
}

// Finishes both ways of signing in. With a session, the token is the one password_sign_in_step
// just minted; without one it is the token typed into the form. From there both are checked alike.
HttpResponse token_sign_in(WebState& state, const LiveTenant& tenant, const nlohmann::json& form,
                           const std::optional<std::string>& session) {
  const std::string token = session ? *session : form_token_field(form);
  const std::string raw_next = form_text(form, "next");
  // A token is tested against the host store and the tenant's store. Where both accept it the
  // tenant's side wins, since the host branches below also require that the tenant did not.
  const bool is_host = !token.empty() && host_token_valid(state, token);
  const auto accepted = token.empty() ? std::nullopt : authenticate_tenant_token(tenant, token);
  if (!accepted && !is_host)
    return sign_in_response(401, state.version, local_redirect_path(raw_next), "That token is not valid here.");
  // An empty next and an explicit "/" both lead to "/", but raw_next still tells them apart below:
  // only a caller who named no page is sent to the setup checklist. With next set to "/", a tenant
  // sign-in stays at "/" even with red items.
  std::string target = raw_next.empty() ? "/" : local_redirect_path(raw_next);
  if (target == "/") {
    if (is_host && !accepted) {
      target = "/brain";
    } else if (accepted && raw_next.empty() && scopes_land_on_setup(*accepted) &&
               setup_checklist_has_red(tenant, *accepted)) {
      target = "/settings/setup";
    }
  }
  HttpResponse out = redirect_see_other(target);
  if (is_host && !accepted) {
    // The host's token signs in to a session of the install, as at the
    // operator's own sign-in; no cookie holds the token.
    if (auto id = state.install_sessions.start_install_session(state.host_tokens(), token, out, core::now_unix_secs()))
      out.headers.emplace_back("Set-Cookie", strict_cookie(kHostCookie, *id));
    // An earlier tenant sign-in in this browser is dropped, so its cookie does not stay beside the
    // host session.
    out.headers.emplace_back("Set-Cookie", cleared_cookie(kSignInCookie));
    out.headers.emplace_back("Set-Cookie", cleared_cookie(kSessionMarkCookie));
    return out;
  }
  out.headers.emplace_back("Set-Cookie", strict_cookie(kSignInCookie, token));
  // The mark tells sign_out what the sign-in cookie holds. "1" means a session made from a
  // password, to be revoked on sign-out. For a typed token the mark is cleared, so signing out
  // leaves that token usable elsewhere.
  out.headers.emplace_back("Set-Cookie",
                           session ? strict_cookie(kSessionMarkCookie, "1") : cleared_cookie(kSessionMarkCookie));
  return out;
}

// A sign-out posted from this site's own page; a GET from a browser that says
// another site sent it is refused (one typed in, or from a client that says
// nothing, goes on).
bool sign_out_from_here(const HttpRequest& request) {
  if (request.method == HttpMethod::post) return same_origin(request.headers);
  const auto site = request.header("sec-fetch-site");
  // "none" is what a browser sends when the user typed the address or used a bookmark. "same-site"
  // is refused too, so a page on a sibling subdomain cannot sign the user out by a link.
  return !site || *site == "same-origin" || *site == "none";
}

HttpResponse sign_out(WebState& state, const LiveTenant& tenant, const HttpHeaders& headers) {
  end_host_sessions(state, headers);
  auto mark = cookie_value(headers, kSessionMarkCookie);
  auto session = cookie_value(headers, kSignInCookie);
  // Revokes only a token marked as a password session. A typed token may be in use by other
  // clients, so it only loses its cookie.
  if (mark && *mark == "1" && session) {
    auto ended = revoke_token_value(TokenPlace::of(tenant.service->tenant_store()), *session);
    // A failed revocation is logged and the sign-out goes on, so the browser still loses its
    // cookies.
    if (!ended) fmt::print(stderr, "halvorix: signing out did not end the session: {}\n", ended.error().to_string());
  }
  HttpResponse out = redirect_see_other("/login");
  for (auto name : {kSignInCookie, kSessionMarkCookie, kHostCookie})
    out.headers.emplace_back("Set-Cookie", cleared_cookie(name));
  return out;
}

}  // namespace detail_sign_in

std::optional<LiveTenant> tenant_for_host(const WebState& state, std::string_view host) {
  if (!state.tenants) return std::nullopt;
  // The port is cut off and case is ignored, as host names do not depend on it. With pages domain
  // "example.com", "Acme.Example.com:8443" becomes "acme.example.com"; taking off the 12
  // characters of ".example.com" leaves "acme".
  const std::string h = base::ascii_lower(host.substr(0, host.find(':')));
  if (state.pages_domain) {
    const std::string suffix = "." + base::ascii_lower(*state.pages_domain);
    // The suffix starts with a dot, so neither the bare pages domain nor a name such as
    // "badexample.com" matches.
    if (!h.ends_with(suffix)) return std::nullopt;
    return state.tenants->lookup_tenant(std::string_view(h).substr(0, h.size() - suffix.size()));
  }
  auto list = state.tenants->live_tenant_list();
  // Without a pages domain the Host says nothing about the tenant, so it is settled only when
  // exactly one is live. With none or several, the caller must choose by credential.
  if (list.size() == 1) return list.front().second;
  return std::nullopt;
}

std::optional<TokenHolder> authenticate_tenant_token(const LiveTenant& tenant, std::string_view token) {
  return authenticate_token(TokenPlace::of(tenant.service->tenant_store()), token, core::now_unix_secs());
}

std::optional<std::pair<std::string, LiveTenant>> tenant_for_token(const WebState& state,
                                                                   const std::optional<std::string>& token) {
  // Searches the live tenants for the one whose store knows the token. No token or no tenant list
  // gives no tenant, not an error.
  if (!token || !state.tenants) return std::nullopt;
  auto owner = token_owner(state.tenants->live_tenant_list(), *token, core::now_unix_secs());
  if (!owner) return std::nullopt;
  return std::pair{std::move(owner->tenant), std::move(owner->live)};
}

bool host_token_valid(const WebState& state, std::string_view token) {
  // Access is tested first, so on a server without a host the host token store is not asked for.
  return state.has_host_access() && authenticate_host_token(state.host_tokens(), token);
}

bool has_usable_credential(const WebState& state, const HttpHeaders& headers) {
  // The bearer token and the sign-in cookie are tried in turn, each as a host token and then as a
  // tenant's, so a stale bearer token does not hide a good cookie. The host session cookie comes
  // last.
  for (const auto& token : {bearer_token(headers), cookie_value(headers, kSignInCookie)})
    if (token && (host_token_valid(state, *token) || tenant_for_token(state, token))) return true;
  return host_cookie_sign_in(state, headers).has_value();
}

bool setup_checklist_has_red(const LiveTenant& tenant, const TokenHolder& caller) {
  // A caller with none of these scopes gets false without the operation being run. A token with
  // operate alone thus passes scopes_land_on_setup but is not sent to the checklist.
  if (!caller.scopes.has(TokenScope::read) && !caller.scopes.has(TokenScope::manage) &&
      !caller.scopes.has(TokenScope::admin))
    return false;
  auto answer = call_op(tenant_op_context(tenant), caller, "setup_checklist", nlohmann::json::object());
  // A failed call or an answer of another shape counts as no red items, so a sign-in is not held
  // up by the checklist.
  if (!answer || !answer->is_object()) return false;
  auto red = answer->find("red");
  return red != answer->end() && red->is_number_integer() && red->get<int64_t>() > 0;
}

std::optional<HttpResponse> host_sign_in(WebState& state, const HttpRequest& request) {
  const nlohmann::json form = parse_form_urlencoded(request.body_text());
  const std::string token = form_token_field(form);
  if (token.empty()) return std::nullopt;
  const uint64_t now = core::now_unix_secs();
  auto holder = authenticate_token(state.host_tokens(), token, now);
  // Empty, unknown and ticket tokens all give no answer instead of an error page, which leaves the
  // response to the caller.
  if (!holder || !not_setup_ticket(*holder)) return std::nullopt;
  const std::string next = local_redirect_path(form_text(form, "next"));
  // The slash after the prefix matters: "/operator" and "/operator/x" are kept, while "/operatorx"
  // and pages outside the operator's go to "/operator/setup".
  const bool operator_page = next == "/operator" || next.starts_with("/operator/");
  HttpResponse out = redirect_see_other(operator_page ? next : "/operator/setup");
  // The operator's cookie holds the session, not the token: signing out ends it.
  if (auto session = state.install_sessions.start_install_session(state.host_tokens(), token, out, now))
    out.headers.emplace_back("Set-Cookie", strict_cookie(kHostCookie, *session));
  return out;
}

// Settles the tenant before the caller: first by the Host, then by the tenant that took the
// password, then by the credential, and for a few pages the first live one. Only then is the
// credential checked in that tenant and the request handed on.
HttpResponse tenant_choice(WebState& state, const HttpRequest& request, const RouteTarget& target) {
  namespace d = detail_sign_in;
  const std::string_view path = target.page_path;
  const std::string host = std::string(request.header("host").value_or(""));
  std::optional<std::pair<std::string, LiveTenant>> host_tenant;
  if (auto t = tenant_for_host(state, host)) host_tenant = std::pair{t->service->tenant, *t};

  std::optional<std::string> credential = bearer_token(request.headers);
  // Taken before the credential is replaced. It matters for the origin check near the end, because
  // a browser adds cookies by itself but not a bearer token.
  const bool via_cookie = !credential;
  if (!credential) credential = cookie_value(request.headers, kSignInCookie);

  const bool login_path = path.starts_with("/login");
  nlohmann::json form;
  std::optional<std::string> session;
  std::optional<std::string> session_tenant;
  if (login_path) form = parse_form_urlencoded(request.body_text());
  if (request.method == HttpMethod::post && path == "/login") {
    auto tried = d::password_sign_in_step(state, form, host_tenant);
    // A set answer is a refusal and ends the request. With no name typed everything is empty, and
    // token_sign_in handles the post below.
    if (tried.answer) return std::move(*tried.answer);
    session = std::move(tried.session);
    session_tenant = std::move(tried.tenant);
  }
  // On the login paths only what was just submitted counts. An old sign-in cookie must not choose
  // the tenant for a new sign-in.
  if (login_path) credential = session ? *session : form_token_field(form);

  // A subdomain that names no live tenant stops here. Further down, the credential or the first
  // tenant would be used, and the address would show some other tenant's pages.
  if (state.pages_domain && host_on_pages_domain(state.pages_domain, host) && !host_tenant)
    return error_response(404, "no such tenant");

  std::optional<std::pair<std::string, LiveTenant>> chosen = host_tenant;
  if (!chosen && session_tenant && state.tenants)
    if (auto t = state.tenants->lookup_tenant(*session_tenant)) chosen = std::pair{*session_tenant, *t};
  if (!chosen) chosen = tenant_for_token(state, credential);
  // These paths must work without a sign-in, so the first live tenant stands in when nothing else
  // chose one.
  if (!chosen && (path == "/login" || path == "/logout" || path == "/login/help" || is_tenant_page_path(path))) {
    auto list = state.tenants ? state.tenants->live_tenant_list() : decltype(state.tenants->live_tenant_list()){};
    if (list.empty()) return error_response(404, "no tenants");
    chosen = list.front();
  }
  if (!chosen) {
    // A machine's faces ask for a credential whatever the number of tenants,
    // so a client whose token is missing or no longer valid is told so.
    if (path.starts_with("/api/") || path == "/live" || path == "/mcp") return error_response(401, "a token is required");
    if (request.method == HttpMethod::get) {
      return html_response(404, not_found_page(state.version, target.query.empty()
                                                                   ? target.full_path
                                                                   : target.full_path + "?" + target.query));
    }
    return error_response(404, "not found");
  }

  const auto& [name, tenant] = *chosen;
  note_working_for(name);
  auto previous = bound::set_thread_label(fmt::format("{} web {}", name, path));
  // The label belongs to the thread, which outlives this request. Restoring it in a destructor
  // covers each of the returns below.
  struct Restore {
    std::optional<std::string> previous;
    ~Restore() { bound::restore_thread_label(std::move(previous)); }
  } restore{std::move(previous)};

  std::optional<TokenHolder> caller;
  // The credential is checked only in the chosen tenant. When the Host chose it, a token of
  // another tenant leaves the caller empty and gives no access here.
  if (credential && !credential->empty()) caller = authenticate_tenant_token(tenant, *credential);

  // Handled without looking at the caller, so a browser whose token has expired can still sign out
  // and have its cookies cleared.
  if (path == "/logout" && request.method != HttpMethod::other) {
    // Signing out ends the session: from this site's own page (or typed in),
    // never on another site's behalf.
    if (!d::sign_out_from_here(request)) return sign_in_response(403, state.version, "/", "Signing out is done from this site's own page.");
    return d::sign_out(state, tenant, request.headers);
  }
  if (request.method == HttpMethod::get && (path == "/login" || path == "/login/help")) {
    // On a GET the next page comes from the query string, as there is no form body. It passes
    // through local_redirect_path before it is put into the page.
    const std::string next = local_redirect_path(form_text(parse_form_urlencoded(target.query), "next"));
    if (path == "/login/help") return html_response(200, need_access_page(state.version, next));
    return sign_in_response(200, state.version, next, {});
  }
  if (request.method == HttpMethod::post && path == "/login") return d::token_sign_in(state, tenant, form, session);
  // The sign-in cookie makes a change through the API or MCP only from this
  // site's own pages: a page elsewhere cannot borrow the browser's sign-in.
  if (caller && via_cookie && request.method != HttpMethod::get &&
      (path.starts_with("/api/") || path == "/mcp") && !same_origin(request.headers))
    return error_response(403, "a change through the API with the sign-in cookie comes from this site's own pages",
                          "permission_denied");
  // The caller may still be empty here; tenant_routes is given it as it is, along with the tenant.
  return tenant_routes(state, name, tenant, caller, request, target);
}

Result<size_t> revoke_tokens_of(const TokenPlace& place, std::string_view holder) {
  return revoke_holder_tokens(place, holder);
}

}  // namespace halvorix::daemon
