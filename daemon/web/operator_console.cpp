// The operator's console under /operator: the install's own pages, reached
// only with the host token (as a bearer) or a session it opened (the
// `hvx_host` cookie, which sign-out ends). It recognises the operator, keeps a person signed in to the host
// by cookie alone away from the tenants' pages, checks the sign-in's form
// token on every changing form (and, for a cookie sign-in, that the form
// comes from this site's own page), and hands the read pages an operation
// runner that lets them read and nothing else.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/supervise/update_view.hpp"
#include "daemon/web/host_pages.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_operator_console {

// Hashed together with the sign-in's secret in csrf_token_for. Changing this text changes every
// form token, so a form already open in a browser is refused until its page is reloaded.
constexpr std::string_view kCsrfLabel = "halvorix operator form";
constexpr std::string_view kCsrfRefused = "this form's CSRF token is missing or not this sign-in's: reload the page";
constexpr std::string_view kCookieAlone =
    "the host's sign-in reads its pages alone: send the host's token as `Authorization: Bearer …` for its operations";
constexpr std::string_view kForeignForm = "a change here is made from this site's own page";

// The ops console_read_op lets through by name, whatever their arguments. A read page that needs
// another op must either name a tenant in its arguments or have the op added here, or the call
// fails.
constexpr std::string_view kConsoleReads[] = {
    "incidents",     "ui_status",     "host_hooks",   "tokens",         "tenants",
    "host_alarms",   "update_status", "host_backends", "fix_candidates", "install_overview",
    "host_setup_checklist"};

// The bare path is matched on its own and the prefix ends in a slash, so "/operator/jobs" is
// inside while "/operators" is not.
bool inside_operator(std::string_view path) { return path == "/operator" || path.starts_with("/operator/"); }

// Gives the host's entry for a token, or none when the token is empty, does not authenticate at
// the present time, or fails the not_setup_ticket test.
std::optional<TokenHolder> host_record(const TokenPlace& host, std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto entry = authenticate_token(host, token, core::now_unix_secs());
  if (!entry || !not_setup_ticket(*entry)) return std::nullopt;
  return entry;
}

// The scheme is matched exactly, with its capital and one space: "Bearer abc" gives the token
// "abc" after seven characters are cut, "bearer abc" gives none. The raw token is kept as the
// sign-in's secret, because the form token is derived from it.
std::optional<HostSignIn> bearer_sign_in(const WebState& state, const HttpHeaders& headers) {
  auto it = headers.find("authorization");
  if (it == headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  const std::string token = it->second.substr(7);
  auto entry = host_record(state.host_tokens(), token);
  if (!entry) return std::nullopt;
  return HostSignIn{std::move(*entry), token, HostSignIn::Via::bearer};
}

// The bearer is tried first, but one that belongs to no tenant does not settle the matter: the
// sign-in cookie is still looked at.
bool tenant_signed_in(const WebState& state, const HttpHeaders& headers) {
  if (auto bearer = bearer_token(headers))
    if (tenant_for_token(state, bearer)) return true;
  return tenant_for_token(state, operator_cookie_value(headers, kSignInCookie)).has_value();
}

HttpResponse csrf_refusal() { return error_response(403, kCsrfRefused, "permission_denied"); }

// A changing form of the console: its token must be the sign-in's, and a
// cookie sign-in must come from this site's own page. None: it may go on.
std::optional<HttpResponse> form_refusal(const HostSignIn& sign_in, const HttpRequest& request,
                                         const nlohmann::json& form) {
  // A browser attaches a cookie by itself, even to a form posted from another site, so a cookie
  // sign-in needs the origin test. An Authorization header has to be set by the sender, so a
  // bearer goes straight to the token test.
  if (sign_in.via == HostSignIn::Via::cookie && !same_origin(request.headers))
    return error_response(403, kForeignForm, "permission_denied");
  // The expected token is worked out again from the secret, as nothing is stored for it. The
  // comparison takes constant time so that its duration does not tell how much of a guess was
  // right.
  if (!same_text_constant_time(form_text(form, "csrf"), csrf_token_for(sign_in.secret))) return csrf_refusal();
  return std::nullopt;
}

// Builds what every console page is drawn from. `run` decides which ops the page can reach, so the
// caller picks the runner to suit the page. The form token comes from the same secret form_refusal
// checks against, so a form drawn here passes while that sign-in is used.
PageCtx console_context(WebState& state, const HostSignIn& sign_in, bool tenant_in, PageOpRunner run) {
  PageCtx ctx;
  ctx.run = std::move(run);
  ctx.who = sign_in.entry.who;
  ctx.area = "host";
  ctx.version = state.version;
  ctx.scopes = {"host"};
  ctx.now = core::now_unix_secs();
  // With no tenant registry the list stays empty and the page is still drawn.
  if (state.tenants)
    for (const auto& [name, tenant] : state.tenants->live_tenant_list()) ctx.tenants.push_back(name);
  ctx.csrf = csrf_token_for(sign_in.secret);
  ctx.tenant_signed_in = tenant_in;
  return ctx;
}

// The runner copies the caller but holds `state` by reference: it may outlive the caller's entry,
// never the state.
PageOpRunner read_runner(WebState& state, const TokenHolder& caller) {
  return [&state, caller](std::string_view op, const nlohmann::json& args) {
    return console_read_op(state, caller, op, args);
  };
}

// The same captures as read_runner, but calls go to operator_form_op, which takes host-class ops
// and so can change things. A context given this runner belongs to routes whose POSTs have passed
// form_refusal.
PageOpRunner form_runner(WebState& state, const TokenHolder& caller) {
  return [&state, caller](std::string_view op, const nlohmann::json& args) {
    return operator_form_op(state, caller, op, args);
  };
}

// The values are matched to the struct's members by position, so their order must follow its
// declaration. The context's area and scopes are not handed on.
OperatorPageRequest operator_request(const PageCtx& ctx) {
  return OperatorPageRequest{ctx.run, ctx.who, ctx.version, ctx.tenants, ctx.csrf, ctx.tenant_signed_in, ctx.now};
}

// The console's page from the installed pages, else the server's own.
std::optional<std::pair<uint16_t, std::string>> console_page(const PageCtx& ctx, std::string_view path,
                                                             const nlohmann::json& query) {
  // Installed pages that draw nothing for this path fall through to the server's router. None from
  // both is what operator_get_page answers with a 404.
  if (auto pages = installed_web_pages())
    if (auto page = pages->operator_page(operator_request(ctx), path, query)) return page;
  return operator_page_router(ctx, path, query);
}

// A page that draws itself, in the installed pages' frame or the server's.
std::string framed(const PageCtx& ctx, std::string_view path, std::string_view body,
                   std::string (*own)(const PageCtx&, std::string_view)) {
  // `own` is the server's frame for this one page, used when the installed pages are absent or
  // give no frame for the path.
  if (auto pages = installed_web_pages())
    if (auto html = pages->operator_frame(operator_request(ctx), path, body)) return std::move(*html);
  return own(ctx, body);
}

// The Jobs page of the install: the tenant's jobs page drawn for an admin,
// which runs the install's task operations and carries the form token.
HttpResponse jobs_route(WebState& state, const HostSignIn& sign_in, const HttpRequest& request,
                        const RouteTarget& target) {
  // Unlike the other console pages this one has no server-drawn version, so without installed
  // pages it is a 404.
  const auto pages = installed_web_pages();
  if (!pages) return error_response(404, "not found");
  const bool post = request.method == HttpMethod::post;
  PageRequest page;
  // The page is told it has the `admin` scope below, but that does not widen what it can run: each
  // op still goes through operator_form_op as the signed-in caller.
  page.run = [&state, caller = sign_in.entry](std::string_view op, const nlohmann::json& args) {
    return operator_form_op(state, caller, op, args);
  };
  page.user_name = sign_in.entry.who;
  page.version = state.version;
  page.scopes = {"admin"};
  page.now = core::now_unix_secs();
  nlohmann::json fields = parse_form_urlencoded(post ? request.body_text() : target.query);
  // Written after the parse, so it replaces any `csrf` field that was sent and the page always has
  // the right token for its own forms. A POST's submitted token was already checked in
  // operator_pages before this route was called.
  fields["csrf"] = csrf_token_for(sign_in.secret);
  auto answer = pages->tenant_page(page, "/jobs", fields, post);
  if (!answer) return error_response(404, "not found");
  return html_response(answer->first, std::move(answer->second));
}

// A refusal for the operator's browser: a page in the console's frame with
// the page's words where the installed pages draw one (the tenant page it
// asked for offered through "View as"), else the JSON error.
HttpResponse refusal(const PageCtx& ctx, uint16_t status, std::string_view title, std::string_view page_words,
                     std::string_view error, std::string_view tenant_path = {}) {
  if (auto pages = installed_web_pages())
    if (auto html = pages->operator_refusal(operator_request(ctx), title, page_words, tenant_path)) {
      HttpResponse out = html_response(status, std::move(*html));
      // The same address shows the tenant's page once the browser also holds a tenant sign-in, so
      // a stored copy of the refusal must not be shown in its place.
      out.headers.emplace_back("Cache-Control", "no-store");
      return out;
    }
  // Just a 403 carries a code word; the 404s from operator_get_page go out with an empty one.
  return error_response(status, error, status == 403 ? "permission_denied" : "");
}

// A console page that carries out its own forms, drawn by the installed
// pages (none: the server draws it).
std::optional<HttpResponse> form_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& form, bool post) {
  auto pages = installed_web_pages();
  if (!pages) return std::nullopt;
  auto html = pages->operator_form_page(operator_request(ctx), path, form, post);
  if (!html) return std::nullopt;
  // The status is 200 whatever came of the form, so a failed action can be told only in the page's
  // own words.
  return html_response(200, std::move(*html));
}

// Lets "/" and "/alarms" show the console's health page to a host sign-in. The page gets an empty
// query, so anything after the "?" of the request is dropped.
HttpResponse health_page(WebState& state, const HostSignIn& sign_in, bool tenant_in) {
  const PageCtx ctx = console_context(state, sign_in, tenant_in, read_runner(state, sign_in.entry));
  auto page = console_page(ctx, "/operator/health", nlohmann::json::object());
  return html_response(page->first, std::move(page->second));
}

HttpResponse backends_route(WebState& state, const HostSignIn& sign_in, bool tenant_in, const HttpRequest& request,
                            const RouteTarget& target) {
  // The form runner serves the GET as well, since one context is used both to act and to draw.
  const PageCtx ctx = console_context(state, sign_in, tenant_in, form_runner(state, sign_in.entry));
  if (auto pages = installed_web_pages()) {
    const bool post = request.method == HttpMethod::post;
    // When this gives no html, a POST goes on to operator_backend_action below. The installed page
    // must therefore not have carried the form out before giving none, or the action would run
    // twice.
    if (auto html = pages->operator_backends_page(operator_request(ctx),
                                                  parse_form_urlencoded(post ? request.body_text() : target.query), post))
      return html_response(200, std::move(*html));
  }
  std::string body;
  if (request.method == HttpMethod::get) {
    body = operator_backends_page(ctx, parse_form_urlencoded(target.query), std::nullopt);
  } else {
    // The action runs before the page is drawn, so the page shows the state it left behind along
    // with its outcome. The submitted fields are not passed on as the page's query.
    const std::string outcome = operator_backend_action(ctx, parse_form_urlencoded(request.body_text()));
    body = operator_backends_page(ctx, nlohmann::json::object(), outcome);
  }
  return html_response(200, framed(ctx, "/operator/backends", body, operator_backends_frame));
}

}  // namespace detail_operator_console

// SHA-256 of the label, a line end and the secret, cut to 40 of its 64 hex characters. The same
// secret gives the same token each time, so it needs no storage, and a page that carries it does
// not reveal the secret. For a cookie sign-in the secret is the session's id, so a new session has
// new form tokens.
std::string csrf_token_for(std::string_view secret) {
  return base::sha256_hex(fmt::format("{}\n{}", detail_operator_console::kCsrfLabel, secret)).substr(0, 40);
}

std::string operator_csrf_token(std::string_view sign_in_token) { return csrf_token_for(sign_in_token); }

// Walks the Cookie header piece by piece. Looking for "a" in "ab=1; a=2", the first piece has "b"
// where "=" must stand and is passed over, and the second gives "2". A cookie with an empty value
// counts as absent, and the first match wins.
std::optional<std::string> operator_cookie_value(const HttpHeaders& headers, std::string_view name) {
  auto it = headers.find("cookie");
  if (it == headers.end()) return std::nullopt;
  std::string_view rest = it->second;
  while (true) {
    const size_t semi = rest.find(';');
    const std::string_view piece = trim_white(rest.substr(0, semi));
    if (piece.size() > name.size() + 1 && piece.starts_with(name) && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    // Tested after the match, because the last piece has no semicolon behind it and must still be
    // looked at.
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// The cookie holds a session id, not a token: the session store turns it into the host's entry.
// The id is kept as the secret, which ties the form tokens to this session. None when the install
// has no host access, or the session is not found.
std::optional<HostSignIn> host_cookie_sign_in(const WebState& state, const HttpHeaders& headers) {
  if (!state.has_host_access()) return std::nullopt;
  auto value = operator_cookie_value(headers, kHostCookie);
  if (!value) return std::nullopt;
  auto session = state.install_sessions.find_session(state.host_tokens(), *value, core::now_unix_secs());
  if (!session) return std::nullopt;
  return HostSignIn{std::move(session->entry), *value, HostSignIn::Via::cookie};
}

// Ends the sessions in the store host_cookie_sign_in looks them up in. Clearing the cookies alone
// would leave a copied id usable.
void end_host_sessions(WebState& state, const HttpHeaders& headers) {
  for (std::string_view name : {kHostCookie, kInstallCookie})
    if (auto id = operator_cookie_value(headers, name)) state.install_sessions.end_install_session(*id);
}

// The gate for pages that read. An op passes when it is in kConsoleReads, or when its row is not a
// hub op, allows GET and the arguments name a tenant as a string. So `tokens` passes with any
// arguments, while an unlisted read passes with {"tenant": "acme"} and fails with {}.
Result<nlohmann::json> console_read_op(WebState& state, const TokenHolder& caller, std::string_view op,
                                       const nlohmann::json& args) {
  bool allowed = false;
  for (auto name : detail_operator_console::kConsoleReads)
    if (name == op) allowed = true;
  if (!allowed)
    if (const OpSpec* row = lookup_op(op))
      allowed = !row->hub && op_allows_get(*row) && args.is_object() &&
                args.contains("tenant") && args["tenant"].is_string();
  if (!allowed) return fail("`{}` is not a read the operator's console makes", op);
  auto answer = run_host_console_op(state, caller, op, args);
  // The op's error is reduced to its page text, as the result is drawn for a person.
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

// The gate for pages that also change things. Host-class ops run through run_host_console_op;
// `setup_checklist` is the one exception by name and takes operator_page_call instead. A name the
// op table does not know has no row and is refused.
Result<nlohmann::json> operator_form_op(WebState& state, const TokenHolder& caller, std::string_view op,
                                        const nlohmann::json& args) {
  const OpSpec* row = lookup_op(op);
  const bool host_op = row && op_class(*row) == OpClass::host;
  if (!host_op && op != "setup_checklist") return fail("`{}` is not open to this page", op);
  if (!host_op) return operator_page_call(state, caller, op, args);
  auto answer = run_host_console_op(state, caller, op, args);
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

// The sessions are ended from the request's cookies first, then the browser is told to drop both
// cookies and sent to the login page.
HttpResponse operator_sign_out(WebState& state, const HttpHeaders& headers) {
  end_host_sessions(state, headers);
  HttpResponse out = redirect_see_other("/login");
  out.headers.emplace_back("Set-Cookie", cleared_cookie(kHostCookie));
  out.headers.emplace_back("Set-Cookie", cleared_cookie(kInstallCookie));
  // The tenants' sign-in cookie is cleared only when its value authenticates as a host token. A
  // tenant sign-in held in the same browser outlasts the operator's sign-out.
  if (auto hvx = operator_cookie_value(headers, kSignInCookie))
    if (authenticate_token(state.host_tokens(), *hvx, core::now_unix_secs()))
      out.headers.emplace_back("Set-Cookie", cleared_cookie(kSignInCookie));
  return out;
}

// The page comes back unchanged unless the request carries a live host session cookie; a bearer
// alone adds no bar.
std::string add_operator_bar(const WebState& state, const HttpHeaders& headers, std::string page_html) {
  if (!host_cookie_sign_in(state, headers)) return page_html;
  if (auto pages = installed_web_pages())
    if (auto html = pages->operator_switch(page_html)) return std::move(*html);
  return operator_bar_end(page_html);
}

// operator_pages calls this before its common form check, so the origin and token tests are made
// here. They must stay ahead of form_page and updates_action, which both act on the form.
HttpResponse operator_updates_page(WebState& state, const TokenHolder& caller, std::string_view sign_in_token,
                                   const HttpRequest& request, bool via_cookie) {
  const nlohmann::json form = parse_form_urlencoded(request.body_text());
  const std::string token = operator_csrf_token(sign_in_token);
  if (request.method == HttpMethod::post) {
    if (via_cookie && !same_origin(request.headers))
      return error_response(403, detail_operator_console::kForeignForm, "permission_denied");
    if (!same_text_constant_time(form_text(form, "csrf"), token)) return detail_operator_console::csrf_refusal();
  } else if (request.method != HttpMethod::get) {
    return error_response(405, "GET or POST");
  }
  const HostSignIn sign_in{caller, std::string(sign_in_token),
                           via_cookie ? HostSignIn::Via::cookie : HostSignIn::Via::bearer};
  // This page's ops go straight to operator_page_call and do not pass operator_form_op's test for
  // host-class ops.
  PageCtx ctx = detail_operator_console::console_context(
      state, sign_in, false, [&state, caller](std::string_view op, const nlohmann::json& args) {
        return operator_page_call(state, caller, op, args);
      });
  if (auto page = detail_operator_console::form_page(ctx, "/operator/updates", form,
                                                    request.method == HttpMethod::post))
    return std::move(*page);
  // The page's head reads the held folders by name only, after the action.
  const auto quick = [&state]() {
    // Without a home folder there is nothing to read, and the page gets null for its head.
    return state.home.empty() ? nlohmann::json(nullptr) : quick_update_view(state.home, state.version);
  };
  if (request.method == HttpMethod::get) return html_response(200, updates_page(ctx, token, {}, quick()));
  const std::string message = updates_action(ctx, form);
  return html_response(200, updates_page(ctx, token, message, quick()));
}

// Draws both the console's read pages and, under /operator/view/, a tenant's pages inside the
// console's frame. It uses the read runner for the console's own context.
HttpResponse operator_get_page(WebState& state, const HostSignIn& sign_in, bool tenant_in, std::string_view path,
                               std::string_view query) {
  namespace d = detail_operator_console;
  const PageCtx ctx = d::console_context(state, sign_in, tenant_in, d::read_runner(state, sign_in.entry));
  const nlohmann::json form = parse_form_urlencoded(query);
  constexpr std::string_view kView = "/operator/view/";
  // "/operator/view/acme/changes" splits into the name "acme" and the path "/changes";
  // "/operator/view/acme" gives the path "/". The bare prefix names no tenant and is looked up as
  // an ordinary console page.
  if (path.starts_with(kView) && path.size() > kView.size()) {
    const std::string_view rest = path.substr(kView.size());
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    const std::string tenant_path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto tenant = state.tenants ? state.tenants->lookup_tenant(name) : std::nullopt;
    if (!tenant)
      return d::refusal(ctx, 404, "No such tenant", fmt::format("no tenant `{}` is served here", name),
                        "no such tenant");
    // A project's page keeps its project, as on the tenant's own pages.
    std::string page_path = tenant_path;
    nlohmann::json fields = form;
    if (auto split = split_project_prefix(tenant_path)) {
      // The project in the path must be one project_picker matches for this tenant before it is
      // used. It then replaces any `project` from the query, so the path decides which project is
      // shown.
      if (!project_picker(*tenant, sign_in.entry, split->first).matched)
        return d::refusal(ctx, 404, "Not found", fmt::format("{} has no project {}", name, split->first),
                          "not found");
      fields["project"] = split->first;
      page_path = split->second;
    }
    // The tenant's pages as a maintainer of it reads them (the host's token
    // would draw them as the install's); the forms go in the view.
    PageRequest as_tenant = page_request(*tenant, name, sign_in.entry, state.version);
    // Replaces the scopes page_request set from the host's entry, so it has to come after that
    // call and before page_router.
    as_tenant.scopes = {"read", "operate", "manage"};
    auto page = page_router(as_tenant, page_path, fields, false);
    if (!page)
      return d::refusal(ctx, 404, "Not found", fmt::format("{} has no page at {}", name, tenant_path), "not found");
    if (auto pages = installed_web_pages())
      if (auto html = pages->operator_view(d::operator_request(ctx), name, page->second))
        return html_response(page->first, std::move(*html));
    return html_response(page->first, operator_view_page(ctx, name, page->second));
  }
  auto page = d::console_page(ctx, path, form);
  if (!page) return error_response(404, "not found");
  return html_response(page->first, std::move(page->second));
}

// Decides whether a request belongs to the console. None means it does not, and the caller goes on
// with its other routes; an answer, refusals included, ends the request. An install without host
// access has no console at all.
std::optional<HttpResponse> operator_pages(WebState& state, const HttpRequest& request, const RouteTarget& target) {
  namespace d = detail_operator_console;
  if (!state.has_host_access()) return std::nullopt;
  const std::string_view path = target.full_path;
  const HttpMethod method = request.method;
  const auto bearer = d::bearer_sign_in(state, request.headers);

  if (!d::inside_operator(path)) {
    if (bearer) {
      // A host bearer outside /operator is answered here for these two pages alone; its other
      // requests go on to the routes that take the token itself.
      if (method == HttpMethod::get && (path == "/" || path == "/alarms")) return d::health_page(state, *bearer, false);
      return std::nullopt;
    }
    const auto cookie = host_cookie_sign_in(state, request.headers);
    // With a tenant sign-in beside the host cookie the browser may use the tenants' pages as
    // usual, so the limits below apply to the host cookie alone.
    if (!cookie || d::tenant_signed_in(state, request.headers)) return std::nullopt;
    // Left open because the refusal at the end of this block would otherwise keep the browser from
    // signing in as anyone else.
    if (path == "/login" || path.starts_with("/install/")) return std::nullopt;
    if (method == HttpMethod::get && (path == "/" || path == "/alarms")) return d::health_page(state, *cookie, false);
    if (method == HttpMethod::get && path == "/brain") return host_token_routes(state, cookie->entry, request, target);
    // The console's live pages follow every tenant's feed.
    if (method == HttpMethod::get && path == "/live") {
      if (!state.tenants) return error_response(404, "not found");
      return live_host_stream(*state.tenants, request.headers, target.query);
    }
    // A tenant page asked for in the browser gets a readable refusal, with the requested address
    // handed on for "View as". What is left after this, such as a POST to an op, gets the plain
    // 403.
    if (method == HttpMethod::get && is_tenant_page_path(target.page_path)) {
      const PageCtx ctx = d::console_context(state, *cookie, false, d::read_runner(state, cookie->entry));
      return d::refusal(ctx, 403, "A tenant's page",
                        "this browser holds the operator's sign-in alone, which reads the console and the tenants' "
                        "pages through View as",
                        d::kCookieAlone, request.target);
    }
    return error_response(403, d::kCookieAlone, "permission_denied");
  }

  const bool tenant_in = d::tenant_signed_in(state, request.headers);
  // The bearer wins when both are sent. That also settles which secret the form token must match
  // and whether the origin test applies.
  const std::optional<HostSignIn> sign_in = bearer ? bearer : host_cookie_sign_in(state, request.headers);
  if (!sign_in) {
    // Someone signed in to a tenant is told there is no such page; anyone else is sent to sign in
    // and brought back. The path and query are encoded together, so a "?" or "&" in them stays
    // part of `next`.
    if (tenant_in) return error_response(404, "not found");
    return redirect_see_other("/login?next=" + url_encode(fmt::format("{}?{}", path, target.query)));
  }
  if (path == "/operator/updates")
    return operator_updates_page(state, sign_in->entry, sign_in->secret, request,
                                 sign_in->via == HostSignIn::Via::cookie);
  // The paths whose POST is checked by form_refusal before their handler runs. A new handler below
  // that acts on a POST must be named here, or its forms would be carried out unchecked.
  const bool form_page = path == "/operator/signout" || path == "/operator/backends" || path == "/operator/setup" ||
                         path == "/operator/jobs" || path == "/operator/incidents";
  if (form_page && method == HttpMethod::post)
    if (auto refused = d::form_refusal(*sign_in, request, parse_form_urlencoded(request.body_text())))
      return std::move(*refused);
  if (path == "/operator/signout") {
    // Sign-out changes state, so a plain link or a prefetch, which sends a GET, must not trigger
    // it.
    if (method != HttpMethod::post) return error_response(405, "sign out with a POST");
    return operator_sign_out(state, request.headers);
  }
  if (path == "/operator/backends") {
    if (method == HttpMethod::other) return error_response(405, "GET or POST");
    return d::backends_route(state, *sign_in, tenant_in, request, target);
  }
  if (path == "/operator/jobs") {
    if (method == HttpMethod::other) return error_response(405, "GET or POST");
    return d::jobs_route(state, *sign_in, request, target);
  }
  // A GET the installed pages do not draw falls through to operator_get_page. A POST stops here
  // with a 405, since the server's own incidents page has no form.
  if (path == "/operator/incidents" && method != HttpMethod::other) {
    const PageCtx ctx = d::console_context(state, *sign_in, tenant_in, d::form_runner(state, sign_in->entry));
    const bool post = method == HttpMethod::post;
    if (auto page = d::form_page(ctx, path, parse_form_urlencoded(post ? request.body_text() : target.query), post))
      return std::move(*page);
    if (post) return error_response(405, "this page takes no form");
  }
  if (path == "/operator/setup") {
    if (method == HttpMethod::other) return error_response(405, "GET or POST");
    const PageCtx ctx = d::console_context(state, *sign_in, tenant_in, d::form_runner(state, sign_in->entry));
    return operator_setup(ctx, method, request.body_text());
  }
  // Every path that takes a form has returned by now, so a POST to any other console page ends
  // here.
  if (method != HttpMethod::get)
    return error_response(403, "the operator's console reads; it changes nothing", "permission_denied");
  return operator_get_page(state, *sign_in, tenant_in, path, target.query);
}

// Makes no token or origin test of its own: the caller must have run form_refusal on a POST first,
// as operator_pages does.
HttpResponse operator_setup(const PageCtx& ctx, HttpMethod method, std::string_view body) {
  if (method == HttpMethod::other) return error_response(405, "GET or POST");
  if (auto pages = installed_web_pages()) {
    const nlohmann::json form = method == HttpMethod::post ? parse_form_urlencoded(body) : nlohmann::json::object();
    if (auto html = pages->operator_setup_page(detail_operator_console::operator_request(ctx), form,
                                               method == HttpMethod::post))
      return html_response(200, std::move(*html));
  }
  // Stays empty on a GET, which lets the section tell "nothing was done" from an action's message.
  // The action runs before the section is built, so the list shows its effect.
  std::optional<std::string> outcome;
  if (method == HttpMethod::post) outcome = operator_setup_page(ctx, parse_form_urlencoded(body));
  return html_response(200, detail_operator_console::framed(ctx, "/operator/setup", tenant_setups_section(ctx, outcome),
                                                           operator_setup_frame));
}

}  // namespace halvorix::daemon
