// The wizard's routes: the claim, the sign-in (a typed host token, or a
// ticket link made by the address step), then the signed-in routes.

#include "daemon/web/setup_wizard.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

namespace detail_setup_wizard {

using nlohmann::json;

constexpr std::string_view kWizardTitle = "Set up Halvorix";

// The value stays an object for a JSON body, even one that fails to parse or is an array, so later
// code can look fields up by name. is_json records how the body began, and the error answers are
// shaped by it.
struct Fields {
  json value = json::object();
  bool is_json = false;
};

// A body led by "{" is one JSON value (an empty object when it does not
// parse); any other body is a form.
Fields read_fields(std::string_view body) {
  Fields out;
  std::string_view lead = body;
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\r' || lead.front() == '\n'))
    lead.remove_prefix(1);
  // The flag is set from the first byte that is not blank, before parsing. A cut-off body such as
  // {"code": is therefore still a JSON request and gets its errors as JSON, while [1] is read as a
  // form.
  if (lead.starts_with('{')) {
    out.is_json = true;
    auto parsed = base::json_value_from_bytes(std::string(body));
    if (parsed && parsed->is_object()) out.value = std::move(*parsed);
    return out;
  }
  out.value = parse_form_urlencoded(body);
  return out;
}

// Fields are trimmed here, so a setup code or token pasted with blanks around it still matches. An
// owned copy is returned, not a view into the fields.
std::string field(const json& fields, std::string_view name) {
  return std::string(base::trim_unicode_space(form_text(fields, name)));
}

HttpResponse page(const WebState& state, uint16_t status, std::string_view title, std::string_view body) {
  HttpResponse out = html_response(status, setup_page_frame(state, title, body));
  // The page after a claim prints the operator token in its body, so no cache may keep a wizard
  // page.
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

// The claim's and the sign-in's errors: JSON for a JSON request, else the
// page around the body given.
HttpResponse setup_error_answer(const WebState& state, bool is_json, uint16_t status, std::string_view message,
                                std::string_view title, std::string_view html_body) {
  // Title and html_body are used only for the page. A JSON caller gets the status and the message
  // alone.
  if (is_json) return error_response(status, message);
  return page(state, status, title, html_body);
}

std::string error_paragraph(std::string_view error) {
  // The error is escaped here, so callers pass plain text; escaping it beforehand would show the
  // entities to the reader. An empty error adds no paragraph to the form.
  return error.empty() ? std::string() : fmt::format("<p class=err>{}</p>", html_escape(error));
}

std::string claim_page_body(std::string_view error) {
  return fmt::format(
      "<h2>Claim this install</h2><p>Nobody owns it yet. Enter the setup code the daemon printed on its console (or "
      "run <code>halvorix setup</code> on this machine to see it). The first person to enter it is the "
      "owner.</p>{}<form method=post action=/setup/claim><label>Setup code <input name=code autocomplete=off "
      "autofocus placeholder=\"XXXX-XXXX-XXXX\"></label> <button>Claim</button></form>",
      error_paragraph(error));
}

// The place for other sign-in ways (a provider's button) is below the token
// form, before the help line.
std::string signin_page_body(std::string_view error) {
  return fmt::format(
      "<h2>Sign in to setup</h2>{}<form method=post action=/setup/signin><label>Operator token <input name=token "
      "type=password autocomplete=off></label> <button>Sign in</button></form><p class=dim>The token shown once "
      "when this install was claimed. Lost it? On the daemon's host: <code>halvorix token --who &lt;you&gt; --scope "
      "admin</code>.</p>",
      error_paragraph(error));
}

// A record of the host store that signs in here: never a ticket's.
std::optional<TokenHolder> wizard_record(const WebState& state, std::string_view token) {
  // An empty token is turned away before the store is asked. A cleared or blank cookie thus counts
  // as not signed in.
  if (token.empty()) return std::nullopt;
  auto entry = authenticate_token(state.host_tokens(), token, core::now_unix_secs());
  // A ticket is a valid record of the same store, so without the holder check it would also work
  // as a typed token, a bearer token or a cookie. Only ticket_sign_in may take one, and it revokes
  // it on use.
  if (!entry || entry->who == kSetupTicket) return std::nullopt;
  return entry;
}

// The bearer token, else the `hvxh` cookie.
std::optional<std::string> presented_token(const HttpRequest& request) {
  // A Bearer header wins over the cookie without being checked here. If that token then fails in
  // wizard_record, the cookie is not tried as a second chance.
  if (auto auth = request.header("authorization"); auth && auth->starts_with("Bearer "))
    return std::string(auth->substr(7));
  if (auto cookie = request.header("cookie")) {
    std::string_view rest = *cookie;
    while (!rest.empty()) {
      // Splits the header at semicolons and trims each piece: "a=1; hvxh=tok" gives "a=1", then
      // "hvxh=tok", whose text after five characters is "tok". The first match wins, and a piece
      // with no semicolon after it is the last.
      const size_t semi = rest.find(';');
      std::string_view piece = base::trim_unicode_space(rest.substr(0, semi));
      if (piece.starts_with("hvxh=")) return std::string(piece.substr(5));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

Result<MintedToken> mint_setup_token(const WebState& state, std::string_view holder, uint64_t lifetime) {
  // The token carries the admin scope and is stamped as a session. The callers here pass
  // kSetupSessionSecs, the same span that a persistent setup_cookie gives as Max-Age, so cookie
  // and token run out together.
  return mint_token(state.host_tokens(), holder, std::nullopt, std::nullopt, false, TokenVia::session,
                    TokenScopes{TokenScope::admin}, lifetime, core::now_unix_secs());
}

std::string peer_address(std::string_view peer) {
  if (peer.starts_with('[')) {
    const size_t close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

HttpResponse claim(const WebState& state, const HttpRequest& request, const Fields& fields) {
  const std::string peer(request.peer());
  // The key under which claim_install counts tries comes from the caller's address. Requests with
  // no known peer all share the key "web".
  const std::string key = peer.empty() ? std::string("web") : claim_limit_key(peer_address(peer));
  const std::string code = field(fields.value, "code");
  auto claimed = claim_install(state.host->path, state.host->store, code, "the setup page", key);
  if (!claimed) {
    const ClaimRefusal& refusal = claimed.error();
    const std::string text = refusal.text();
    // Answered apart from the other refusals because the code form would be of no use: the page
    // links to the sign-in instead of showing the form again.
    if (refusal.kind == ClaimRefusal::Kind::already_claimed)
      return setup_error_answer(state, fields.is_json, 409, text, kWizardTitle,
                                "<h2>Already claimed</h2><p class=err>This install is already claimed: it has an "
                                "owner. Sign in with the operator token.</p><p><a href=/setup>Sign in</a></p>");
    const bool locked = refusal.kind == ClaimRefusal::Kind::locked_out;
    // A lockout is 429 and any other refusal 403, both with the form shown again around the
    // reason. Only the lockout adds Retry-After, with the seconds taken from the refusal.
    HttpResponse out =
        setup_error_answer(state, fields.is_json, locked ? 429 : 403, text, kWizardTitle, claim_page_body(text));
    if (locked) out.headers.emplace_back("Retry-After", std::to_string(refusal.secs));
    return out;
  }
  // A program gets the operator token itself and no cookie. The session below is minted only for a
  // browser, which needs one to continue to the steps.
  if (fields.is_json) return json_response(200, json{{"claimed", true}, {"token", *claimed}});
  auto session = mint_setup_token(state, kSetupSessionHolder, kSetupSessionSecs);
  HttpResponse out = page(
      state, 200, "Claimed",
      fmt::format("<h2>This install is yours</h2><p>Your operator token, shown once. Keep it: it signs you in again, "
                  "and it is the host token for <code>halvorix call</code> from another machine.</p><pre>{}</pre><p><a "
                  "href=\"/setup\">Continue to setup</a></p>",
                  html_escape(*claimed)));
  // The cookie holds a separate session token, not the operator token shown on the page. If
  // minting failed, the cookie's value is empty, which wizard_record refuses, so the owner signs
  // in with the token just shown.
  out.headers.emplace_back("Set-Cookie", setup_cookie(session ? session->token : std::string(), true));
  return out;
}

HttpResponse sign_in(const WebState& state, const Fields& fields) {
  const std::string token = field(fields.value, "token");
  // The check goes through wizard_record, so a ticket's token typed into the form is refused like
  // an unknown one.
  if (!wizard_record(state, token))
    return setup_error_answer(state, fields.is_json, 401, "that is not a host token", kWizardTitle,
                              signin_page_body("That is not a host token."));
  HttpResponse out = redirect_see_other("/setup");
  // Here the cookie holds the typed token itself and no session is minted. It is not persistent,
  // so it carries no Max-Age and the browser keeps it only for its own session.
  out.headers.emplace_back("Set-Cookie", setup_cookie(token, false));
  return out;
}

// A ticket link works once: its token is forgotten before the session's is
// minted.
HttpResponse ticket_sign_in(const WebState& state, std::string_view ticket) {
  auto refused = [&] {
    return page(state, 401, "Sign in", signin_page_body("That link was used already or has expired."));
  };
  // The token is what follows the first dot, so "a.b.c" gives "b.c". A ticket without a dot is
  // refused before the store is asked.
  const size_t dot = ticket.find('.');
  if (dot == std::string_view::npos) return refused();
  const std::string_view token = ticket.substr(dot + 1);
  auto entry = authenticate_token(state.host_tokens(), token, core::now_unix_secs());
  // The reverse of the test in wizard_record: an ordinary host token put into a link is refused,
  // so it is neither revoked below nor turned into a session.
  if (!entry || entry->who != kSetupTicket) return refused();
  auto forgotten = revoke_token_value(state.host_tokens(), token);
  // If the ticket could not be revoked no session is made, since the link would otherwise work
  // again. If minting fails afterwards, the link is spent and a new one is needed.
  if (!forgotten) return refused();
  auto session = mint_setup_token(state, kSetupSessionHolder, kSetupSessionSecs);
  if (!session) return refused();
  HttpResponse out = redirect_see_other("/setup");
  out.headers.emplace_back("Set-Cookie", setup_cookie(session->token, true));
  return out;
}

Result<std::string> first_tenant(const WebState& state) {
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(*state.host));
  if (tenants.empty()) return fail("no tenant yet");
  return tenants.front();
}

// Signs the operator in to a tenant's own pages as its owner.
HttpResponse open_tenant_console(const WebState& state, std::string_view seen_host, std::string tenant) {
  // A lambda run on the spot gathers the failures of three steps, finding a tenant, minting, and
  // reading the answer, into one Result. The line after it turns any of them into an error page.
  auto minted = [&]() -> Result<std::string> {
    if (tenant.empty()) {
      HX_ASSIGN(tenant, first_tenant(state));
    }
    // The operation is called under a holder built here, not the signed-in caller's record.
    // Callers must therefore have passed the sign-in check first, as signed_in_routes has.
    TokenHolder setup;
    setup.who = "setup";
    setup.scopes = TokenScopes{TokenScope::admin};
    setup.via = TokenVia::local;
    HX_ASSIGN(json answer, dispatch_host_op(*state.host, setup, "token_mint",
                                            json{{"tenant", tenant}, {"who", "owner"}, {"scope", "read,operate,agent"}}));
    // The shape is checked first because the json library throws when a value that is not a string
    // is read as one.
    if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string())
      return fail("no token minted");
    return answer["token"].get<std::string>();
  }();
  if (!minted) return step_result_page(state, seen_host, std::nullopt, std::unexpected(minted.error()));
  HttpResponse out = redirect_see_other("/");
  // This is the tenant's own sign-in cookie with Path=/, unlike the wizard's cookie, which the
  // browser sends only under /setup.
  out.headers.emplace_back("Set-Cookie",
                           fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Secure", kSignInCookie, *minted));
  return out;
}

// A browser's POST must come from the wizard's own page; a program's (no
// Origin and no Sec-Fetch-Site) is judged by its token alone.
bool cross_site_post(const HttpRequest& request) {
  if (request.method != HttpMethod::post) return false;
  // One of the two headers is enough to treat the post as a browser's, and it must then pass
  // same_origin.
  if (!request.header("origin") && !request.header("sec-fetch-site")) return false;
  return !same_origin(request.headers);
}

HttpResponse signed_in_routes(WebState& state, const HttpRequest& request, std::string_view path,
                              const json& query, const Fields& fields) {
  const std::string seen_host(request.header("host").value_or(""));
  if (request.method == HttpMethod::get) {
    if (path != "/setup") return error_response(404, "not found");
    std::optional<std::string> step;
    if (query.contains("step") && query["step"].is_string()) step = query["step"].get<std::string>();
    return page(state, 200, kWizardTitle, setup_steps_page(state, seen_host, step, std::monostate{}));
  }
  if (request.method != HttpMethod::post || !path.starts_with("/setup/")) return error_response(404, "not found");
  // "/setup/" is seven characters long, so "/setup/skip" leaves "skip". The words skip and open
  // are handled before the step lookup, so a setup step with either name could not be posted.
  const std::string_view step = path.substr(7);
  if (step == "skip") {
    const std::string which = field(fields.value, "step");
    auto marked = mark_setup_step(state.host->path, which, "skipped", "");
    if (marked) return redirect_see_other("/setup");
    return step_result_page(state, seen_host, which, std::unexpected(marked.error()));
  }
  if (step == "open") return open_tenant_console(state, seen_host, field(fields.value, "tenant"));
  // A bare "/setup/" leaves an empty name and is answered 404 like an unknown step, before
  // anything is applied.
  if (step.empty() || !find_setup_step(step)) return error_response(404, "no such step");
  return step_result_page(state, seen_host, std::string(step),
                          apply_setup_step(state, step, fields.value, seen_host));
}

}  // namespace detail_setup_wizard

std::string setup_page_frame(const WebState& state, std::string_view title, std::string_view body) {
  if (auto pages = installed_web_pages())
    if (auto html = pages->standalone_page(state.version, title, body)) return std::move(*html);
  // Used when no pages are installed or they give no page. Only the title is escaped: the body
  // goes in as HTML, so callers must escape any outside text within it.
  return fmt::format(
      "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width,initial-scale=1\"><title>{} · Halvorix</title></head><body><main "
      "class=main>{}</main></body></html>",
      html_escape(title), body);
}

std::string setup_cookie(std::string_view token, bool persistent) {
  return fmt::format("{}={}; Path=/setup; HttpOnly; SameSite=Strict; Secure{}", kSetupCookie, token,
                     persistent ? fmt::format("; Max-Age={}", kSetupSessionSecs) : std::string());
}

// The order of the checks is the access rule. Claim and sign-in come first as they need no token,
// then a ticket, then a presented token, which alone leads to the signed-in routes. What remains
// gets a 401 or a form.
HttpResponse setup_pages(WebState& state, const HttpRequest& request) {
  namespace d = detail_setup_wizard;
  // Must stay first: the code below reads through state.host and the host token store.
  if (!state.has_host_access()) return error_response(404, "this server has no host to set up");
  const std::string_view path = request.path();
  const nlohmann::json query = parse_form_urlencoded(request.query());
  if (d::cross_site_post(request))
    return error_response(403, "a change to the setup is made from its own page", "permission_denied");
  const bool post = request.method == HttpMethod::post;
  const d::Fields fields = post ? d::read_fields(request.body_text()) : d::Fields{};
  if (post && path == "/setup/claim") return d::claim(state, request, fields);
  if (post && path == "/setup/signin") return d::sign_in(state, fields);
  // A ticket is taken before any cookie is looked at, so following a link starts a new session
  // even in a browser already signed in.
  if (query.contains("ticket") && query["ticket"].is_string())
    return d::ticket_sign_in(state, query["ticket"].get<std::string>());
  if (auto token = d::presented_token(request); token && d::wizard_record(state, *token))
    return d::signed_in_routes(state, request, path, query, fields);
  // A caller that sent JSON or an Authorization header is taken for a program and gets a JSON
  // error. Others get the claim form while the install is unclaimed, and the sign-in form after
  // that.
  if (fields.is_json || request.header("authorization")) return error_response(401, "a host token is required");
  if (!std::holds_alternative<ClaimClaimed>(read_install_json(state.host->path).claim))
    return d::page(state, 200, d::kWizardTitle, d::claim_page_body(""));
  return d::page(state, 401, d::kWizardTitle, d::signin_page_body(""));
}

}  // namespace halvorix::daemon
