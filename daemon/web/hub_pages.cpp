// The hub's own pages under /app and its API for a person signed in to it:
// the sign-in with a name and password (a hub token for twelve hours in the
// `hvx` cookie), the sign-up with an address proved by a mailed link, the
// password reset by a mailed link, the sign-in through an OAuth provider
// (GitHub, Google), the signed-in pages in the hub's layout,
// the opening of a member daemon through a one-use handoff code, and the
// hub's operations at /api/{op} and /mcp. The forms of the form pages are
// tied to the browser's `hvx_form` cookie (hub_forms.hpp).

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/accounts.hpp"
#include "daemon/registry.hpp"
#include "daemon/sign_in_brake.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/notify/mail_notice.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/costs/side_services.hpp"
#include "daemon/web/hub_forms.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/web_routes.hpp"
#include "hub/hub.hpp"

namespace halvorix::daemon {

namespace detail_hub_pages {

// Remembers the org last chosen by name. It is only a preference: both readers look it up among
// the caller's orgs before using it.
constexpr std::string_view kOrgCookie = "hvx_org";
// Twelve hours: 43200 / 3600 = 12.
constexpr uint64_t kHubSignInSecs = 43200;


// Escapes both texts, so error messages can be passed as they are; markup passed here would show
// as text.
std::string page_html(std::string_view title, std::string_view text) {
  return fmt::format("<!doctype html><meta charset=utf-8><title>{}</title><p>{}</p>", html_escape(title),
                     html_escape(text));
}

uint64_t now_of(const WebState& state) { return state.clock ? state.clock() : core::now_unix_secs(); }

// Only the exact value "open" opens the sign-up; unset or anything else keeps it closed. It is
// read on each call.
bool signup_open() {
  const char* v = std::getenv("HALVORIX_SIGNUP");
  return v && std::string_view(v) == "open";
}

// The next page after a sign-in: a path of this site, "/" being the hub's
// fleet.
std::string next_page(std::string_view next) {
  // "/" would lead to the site's root, so it becomes "/app/", the fleet page; other local paths
  // stay.
  std::string out = local_redirect_path(next);
  return out == "/" ? std::string("/app/") : out;
}

// The hub's sign-in page with the status and the message.
HttpResponse signup_response(const WebState& state, uint16_t status, std::string_view next, std::string_view message) {
  const hub::Hub& hub = *state.hub_state;
  const std::string shown_next = next_page(next);
  if (auto pages = installed_web_pages())
    if (auto html = pages->hub_sign_in_page(state.version, shown_next, message, signup_open(),
                                            hub::signin_provider_names(hub)))
      return html_response(status, std::move(*html));
  // No `_csrf` field is written here: `hub_app` adds it to each form whose tag mentions "post",
  // this one included.
  std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Sign in</title>{}<form method=post action=/app/signin><input "
      "type=hidden name=next value=\"{}\"><input name=user><input name=password type=password><button>Sign "
      "in</button></form>",
      message.empty() ? std::string() : "<p>" + html_escape(message) + "</p>", html_escape(shown_next));
  return html_response(status, std::move(body));
}

// None for a missing or empty cookie and for a token that does not authenticate; callers treat all
// of these as not signed in.
std::optional<TokenHolder> signed_in(const WebState& state, const HttpHeaders& headers, uint64_t now) {
  const std::optional<std::string> token = cookie_value(headers, kSignInCookie);
  if (!token || token->empty()) return std::nullopt;
  return authenticate_token(hub_token_place(*state.hub_state), *token, now);
}

// `asked` is encoded whole, so its own "?" and "&" stay inside the `next` value.
HttpResponse to_sign_in(std::string_view asked) {
  return redirect_see_other(fmt::format("/app/signin?next={}", url_encode(asked)));
}

// The path asked for with its query (none when the query is empty).
std::string asked_for(std::string_view path, std::string_view query) {
  // "/app/orgs" with the query "a=1" gives "/app/orgs?a=1"; trailing question marks are dropped.
  std::string out(path);
  if (!query.empty()) out += "?" + std::string(query);
  while (out.ends_with('?')) out.pop_back();
  return out;
}

// A session of twelve hours for the account, in the `hvx` cookie, and on
// to `next`.
HttpResponse hub_sign_in(const WebState& state, std::string_view name, const TokenScopes& scopes,
                         std::string_view next, uint64_t now) {
  // The session comes first and the redirect after it: if no token can be made, the person gets a
  // 503 that says the password was not the problem, instead of landing on a page that asks to sign
  // in again.
  auto minted = mint_for_session(hub_token_place(*state.hub_state), name, scopes, kHubSignInSecs, now);
  if (!minted) {
    fmt::print(stderr, "halvorix: a hub sign-in for {} has no session: {}\n", name, minted.error().to_string());
    return signup_response(state, 503, next,
                           "That name and password are right, but no session could be started: try again in a "
                           "moment.");
  }
  HttpResponse out = redirect_see_other(next_page(next));
  out.headers.emplace_back("Set-Cookie", strict_cookie(kSignInCookie, minted->token));
  return out;
}

HttpResponse password_sign_in(const WebState& state, std::string_view body) {
  using Kind = PasswordVerdict::Kind;
  const nlohmann::json form = parse_form_urlencoded(body);
  // Trimmed and lower-cased before the brake sees it, so " Ann" and "ann" share one count of wrong
  // tries.
  const std::string name = base::ascii_lower(trim_white(form_text(form, "user")));
  const std::string next = form_text(form, "next");
  const uint64_t now = now_of(state);
  // The hub's own brake, by account name; a name without an account counts
  // as a wrong password, and a check that could not run counts nothing.
  auto ticket = sign_in_brake().brake_check({"hub"}, name);
  // No ticket means the name is held back, and the password is not checked at all.
  if (!ticket) return signup_response(state, 429, next, "Too many wrong tries for that name: wait five minutes.");
  const PasswordVerdict verdict =
      check_sign_in_password(state.hub_state->store(), name, form_text(form, "password"), AccountRule::hub);
  // The ticket is settled once the verdict is known: a right password as success, a wrong one as
  // failure. A busy verdict settles neither, since no password was judged.
  if (verdict.kind == Kind::right) ticket->succeed("hub");
  else if (verdict.kind != Kind::busy) ticket->fail();
  if (verdict.kind == Kind::busy) {
    HttpResponse out = signup_response(state, 503, next, "Too many sign-ins at once: try again in a moment.");
    out.headers.emplace_back("Retry-After", "2");
    return out;
  }
  // The same words for every remaining verdict, so the page does not say whether the name or the
  // password was wrong.
  if (verdict.kind != Kind::right) return signup_response(state, 401, next, "That name and password do not match.");
  return hub_sign_in(state, name, verdict.scopes, next, now);
}

// The people who sign up here get these scopes.
TokenScopes new_member_scopes() { return TokenScopes{TokenScope::read, TokenScope::operate}; }

// A page of the sign-in style: a heading and the body, whose root-relative
// links lead under /app.
HttpResponse auth_answer(const WebState& state, uint16_t status, std::string_view title, std::string_view body) {
  // `body` is markup and goes out unescaped, so callers must escape any outside value they put in
  // it. The title is escaped in the fallback.
  if (auto pages = installed_web_pages())
    if (auto html = pages->hub_auth_page(state.version, title, body)) return html_response(status, std::move(*html));
  std::string main(body);
  // The "/" of a match stands at `at + 6`, so href="/signin" becomes href="/app/signin". The
  // insert moves that slash to `at + 10`, where the next search starts; starting earlier would
  // find the same link again and never end.
  for (size_t at = main.find("href=\"/"); at != std::string::npos; at = main.find("href=\"/", at + 10))
    main.insert(at + 6, "/app");
  return html_response(status, fmt::format("<!doctype html><meta charset=utf-8><title>{0}</title><h1>{0}</h1>{1}",
                                           html_escape(title), main));
}

// The mail with the link that proves `email` is the account's. Without a
// public address there is no link to give; a token that cannot be made
// leaves the account unproved, and the person can ask again.
void send_verify_mail(const WebState& state, std::string_view name, std::string_view email, uint64_t now) {
  // Checked before the token is made, so no token is stored for a link that cannot be sent.
  const std::optional<std::string> base = hub_public_url(state);
  if (!base) {
    fmt::print(stderr, "halvorix: no link mailed to {}: the hub has no public address (set HALVORIX_PUBLIC_URL)\n",
               email);
    return;
  }
  auto token = mint_email_token(state.hub_state->store(), "verify", name, kVerifyTokenSecs, now);
  if (!token) return;
  send_mail_notice(email, "Verify your Halvorix email",
                   fmt::format("Welcome, {}. Open this link within three days to prove this address is yours:\n\n"
                               "{}/app/verify?token={}",
                               name, *base, *token));
}

// Makes the account, mails the proof link and signs the person in, in that order. The session does
// not wait for the address to be proved, and a mail that is not sent does not undo the account.
HttpResponse sign_up(const WebState& state, std::string_view body) {
  if (!signup_open()) return signup_response(state, 403, "", "Sign-up is closed on this hub.");
  const nlohmann::json form = parse_form_urlencoded(body);
  const std::string name = base::ascii_lower(trim_white(form_text(form, "user")));
  const std::string email = normalise_email(form_text(form, "email"));
  const uint64_t now = now_of(state);
  const seam::TenantStore& store = state.hub_state->store();
  if (auto made = sign_up_account(store, name, form_text(form, "password"), email, new_member_scopes(), now); !made)
    return signup_response(state, 400, "", made.error().to_string());
  send_verify_mail(state, name, email, now);
  return hub_sign_in(state, name, new_member_scopes(), "/app/orgs", now);
}

HttpResponse prove_address(const WebState& state, std::string_view token) {
  const seam::TenantStore& store = state.hub_state->store();
  auto taken = consume_email_token(store, "verify", token, now_of(state));
  // The outer check is for a store that failed, the inner one for a token that names no account.
  // Either of them, or a mark that fails, ends in the same 400 page.
  if (taken && *taken && mark_account_verified(store, **taken))
    return auth_answer(state, 200, "Email verified",
                       "<p class=ok>Your address is proved.</p><p><a class=\"btn btn-ink\" href=\"/orgs\">Go to your "
                       "orgs</a></p>");
  return auth_answer(state, 400, "That link does not work",
                     "<p class=err>It was used already, or it has expired. Sign in and ask for another.</p><p><a "
                     "href=\"/signin\">Sign in</a></p>");
}

// The link again, for a person signed in whose address is not proved yet;
// none for a browser not signed in here.
std::optional<HttpResponse> mail_link_again(const WebState& state, const HttpHeaders& headers) {
  const uint64_t now = now_of(state);
  const std::optional<TokenHolder> caller = signed_in(state, headers, now);
  if (!caller) return std::nullopt;
  const seam::TenantStore& store = state.hub_state->store();
  // An account without an address, or with one already proved, gets no mail; the browser goes to
  // the orgs page in each case.
  if (const std::optional<std::string> email = account_email(store, caller->who);
      email && !account_is_verified(store, caller->who))
    send_verify_mail(state, caller->who, *email, now);
  return redirect_see_other("/app/orgs");
}

// `sent` chooses between the page that asks for the address and the one that says a link is on its
// way.
HttpResponse reset_page(const WebState& state, uint16_t status, bool sent) {
  if (auto pages = installed_web_pages())
    if (auto html = pages->hub_reset_page(state.version, sent)) return html_response(status, std::move(*html));
  return html_response(status, page_html("Reset your password",
                                         sent ? "If an account has that address, a link to choose a new password is "
                                                "on its way. It works once, for an hour."
                                              : "Give the email on your account."));
}

// The token rides in a hidden field so that the post brings it back. A refused password therefore
// draws the page again with the same token, and a spent link draws it with a message.
HttpResponse new_password_page(const WebState& state, uint16_t status, std::string_view token,
                               std::string_view message) {
  if (auto pages = installed_web_pages())
    if (auto html = pages->hub_new_password_page(state.version, token, message))
      return html_response(status, std::move(*html));
  return html_response(
      status, fmt::format("<!doctype html><meta charset=utf-8><title>Choose a new password</title>{}<form method=post "
                          "action=/app/reset/confirm><input type=hidden name=token value=\"{}\"><input name=password "
                          "type=password><button>Change password</button></form>",
                          message.empty() ? std::string() : "<p>" + html_escape(message) + "</p>", html_escape(token)));
}

// Whatever the address, the answer is the same: it never tells whether an
// account holds it.
HttpResponse ask_for_reset(const WebState& state, std::string_view body) {
  const std::string email = normalise_email(form_text(parse_form_urlencoded(body), "email"));
  const uint64_t now = now_of(state);
  const seam::TenantStore& store = state.hub_state->store();
  auto found = find_account_by_email(store, email);
  // A failed lookup, an unknown address and a token that could not be made all fall through to the
  // same page below.
  if (found && *found) {
    if (auto token = mint_email_token(store, "reset", **found, kResetTokenSecs, now)) {
      if (const std::optional<std::string> base = hub_public_url(state); !base)
        fmt::print(stderr, "halvorix: no reset link mailed: the hub has no public address (set HALVORIX_PUBLIC_URL)\n");
      else
        send_mail_notice(email, "Choose a new Halvorix password",
                         fmt::format("Someone asked to reset the password of {}. If it was you, open this link within "
                                     "an hour (it works once):\n\n{}/app/reset/confirm?token={}\n\nIf it was not you, "
                                     "ignore this.",
                                     **found, *base, *token));
    }
  }
  return reset_page(state, 200, true);
}

HttpResponse choose_new_password(const WebState& state, std::string_view body) {
  const nlohmann::json form = parse_form_urlencoded(body);
  const std::string token = form_text(form, "token");
  const std::string password = form_text(form, "password");
  // A short password leaves the link usable.
  if (!check_password(password))
    return new_password_page(state, 400, token, fmt::format("A password is at least {} characters.", kMinPasswordChars));
  const seam::TenantStore& store = state.hub_state->store();
  // The link is consumed before the password changes, and the account's name comes from the token,
  // never from the form.
  auto taken = consume_email_token(store, "reset", token, now_of(state));
  if (!taken || !*taken)
    return new_password_page(state, 400, token, "That link was used already, or has expired. Ask for another.");
  const std::string name = **taken;
  // A password that was not changed is never reported as changed (the old
  // one and its sessions would stand): the link is spent, so another is
  // asked for.
  if (auto changed = account_password_op(store, name, password); !changed) {
    fmt::print(stderr, "halvorix: a password reset for {} did not change it: {}\n", name, changed.error().to_string());
    return new_password_page(state, 503, "",
                             "The password could not be changed just now: ask for another link in a moment.");
  }
  // The link proved the address; what fails from here on is dropped.
  (void)mark_account_verified(store, name);
  // Wrong tries made before the reset must not hold back the sign-in with the new password. After
  // that the account's tokens are revoked, so sessions opened under the old password end.
  sign_in_brake().brake_clear("hub", name);
  (void)revoke_tokens_of(hub_token_place(*state.hub_state), name);
  return auth_answer(state, 200, "Password changed",
                     "<p class=ok>Sign in with the new one.</p><p><a class=\"btn btn-ink\" href=\"/signin\">Sign "
                     "in</a></p>");
}

// The org's fleet as the rail shows it: a report of the last 900 seconds
// (or stamped later than now) is online.
std::vector<HubDaemonRow> fleet_rows(const hub::Hub& hub, std::string_view org, uint64_t now) {
  std::vector<HubDaemonRow> rows;
  // A fleet that cannot be read is shown as empty, so the page around it can still be drawn.
  auto fleet = hub::read_org_fleet(hub, org);
  if (!fleet) return rows;
  for (const hub::Reported& r : *fleet) {
    // `r.at >= now` must be tested first: the numbers are unsigned, so `now - r.at` would wrap to
    // a huge value for a later stamp. With now = 10000, a report at 9101 is 899 seconds old and
    // online; one at 9100 is 900 old and offline.
    HubDaemonRow row{r.daemon, 0, r.at >= now || now - r.at < 900};
    // Parsed without exceptions: a broken state is no object, so the row keeps zero alarms.
    const nlohmann::json state = nlohmann::json::parse(r.state, nullptr, false);
    if (state.is_object() && state.contains("alarms") && state["alarms"].is_array()) row.alarms = state["alarms"].size();
    rows.push_back(std::move(row));
  }
  return rows;
}

constexpr std::string_view kOAuthCookie = "hvx_oauth";
// The longest part of a provider's login, in bytes, that goes into an account name.
constexpr size_t kOAuthNameLoginBytes = 56;

// Used at the start and again at the code exchange. OAuth compares the two addresses, so both must
// come from here with the same base.
std::string oauth_callback_url(std::string_view base, std::string_view provider) {
  return fmt::format("{}/app/oauth/{}/callback", base, provider);
}

// Off to the provider, with a fresh state that the callback must bring back
// and that only this browser holds (the `hvx_oauth` cookie, ten minutes).
HttpResponse oauth_start(const WebState& state, const std::string& provider, std::string_view base) {
  // The same value goes to the provider as the state and to the browser as a cookie;
  // `oauth_callback` goes on only if the two meet again.
  const std::optional<std::string> nonce = random_hex32();
  if (!nonce) return signup_response(state, 503, "", "No sign-in could be started: try again in a moment.");
  // The handle is used without a check because `hub_pages` has already refused providers that are
  // not found.
  const forge::SignInProviderHandle signin = hub::find_signin_provider(*state.hub_state, provider);
  HttpResponse out = redirect_see_other(signin->authorize_url(*nonce, oauth_callback_url(base, provider)));
  // Lax and not Strict: the callback is a navigation coming from the provider's site, and a Strict
  // cookie would not be sent with it.
  out.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=600",
                                                     kOAuthCookie, *nonce));
  return out;
}

// "{provider}-{login}": the login lower-cased and cut to 56 bytes at a
// character boundary, with a random tail when the name is taken.
Result<std::string> oauth_account_name(const seam::TenantStore& store, std::string_view provider,
                                       std::string_view login) {
  std::string cut = base::ascii_lower(login);
  if (cut.size() > kOAuthNameLoginBytes) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte (binary 10xxxxxx). If a
    // two-byte character fills bytes 55 and 56, the cut moves from 56 to 55 and the whole
    // character goes.
    size_t end = kOAuthNameLoginBytes;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  std::string name = fmt::format("{}-{}", provider, cut);
  // A failed read ends the function with its error, so a name is never taken as free just because
  // the accounts could not be read.
  HX_ASSIGN(std::vector<Account> accounts, load_accounts(store));
  const bool taken = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.name == name; });
  if (!taken) return name;
  HX_ASSIGN(std::string tail, random_hex(4));
  return name + "-" + tail;
}

HttpResponse oauth_signed_in(const WebState& state, std::string_view name) {
  // Linked, matched and new accounts all pass through here and get the new members' scopes. The
  // state cookie has done its work and is expired on whatever answer comes back.
  HttpResponse out = hub_sign_in(state, name, new_member_scopes(), "/app/orgs", now_of(state));
  out.headers.emplace_back("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0", kOAuthCookie));
  return out;
}

// Finds the account in a fixed order: one already linked to the provider's id, then one that has
// proved the same address, then a new one. The first two sign in even when sign-up is closed.
HttpResponse oauth_callback(const WebState& state, const std::string& provider, std::string_view base,
                            const nlohmann::json& query, const HttpHeaders& headers) {
  const std::optional<std::string> cookie = cookie_value(headers, kOAuthCookie);
  const std::string returned = form_text(query, "state");
  // An empty cookie must be refused on its own, because it would equal a missing `state`. The
  // check comes before the code is exchanged.
  if (!cookie || cookie->empty() || !same_text_constant_time(*cookie, returned))
    return signup_response(state, 400, "", "That sign-in did not start here: try again.");
  const forge::SignInProviderHandle signin = hub::find_signin_provider(*state.hub_state, provider);
  auto who = signin->exchange_code(form_text(query, "code"), oauth_callback_url(base, provider));
  if (!who) return error_response(401, who.error().to_string());
  // The id is the key of the link between person and account, so several people without one would
  // share an account.
  if (who->id.empty()) return error_response(401, "That sign-in gave no stable identity: try again.");
  const seam::TenantStore& store = state.hub_state->store();
  // The link goes by the provider's id, so a person who changes login name or address there still
  // reaches the same account.
  if (auto linked = find_oauth_account(store, provider, who->id); linked && *linked)
    return oauth_signed_in(state, **linked);
  std::optional<std::string> email;
  if (who->email && !who->email->empty()) email = normalise_email(*who->email);
  if (email) {
    if (auto owner = find_verified_account_by_email(store, *email); owner && *owner) {
      (void)link_oauth(store, provider, who->id, **owner);
      return oauth_signed_in(state, **owner);
    }
  }
  // From here on a new account is made, so the sign-up switch applies.
  if (!signup_open()) return signup_response(state, 403, "", "Sign-up is closed on this hub.");
  if (email) {
    // The proven owner of the address takes it from an account that never
    // proved it; that account's sessions end with it.
    if (auto holder = find_account_by_email(store, *email); holder && *holder) {
      const std::string old = **holder;
      if (auto removed = remove_account(store, old); !removed)
        return signup_response(state, 400, "", removed.error().to_string());
      (void)revoke_tokens_of(hub_token_place(*state.hub_state), old);
    }
  }
  auto name = oauth_account_name(store, provider, who->login);
  if (!name) return signup_response(state, 400, "", name.error().to_string());
  if (auto made = create_linked_account(store, *name, email, new_member_scopes(), now_of(state)); !made)
    return signup_response(state, 400, "", made.error().to_string());
  (void)link_oauth(store, provider, who->id, *name);
  return oauth_signed_in(state, *name);
}

// Draws the fleet, orgs and members pages: picks the org, fills a `HubPageRequest` and lets the
// installed web UI draw it. Changes posted by a form run through `request.run` under the caller's
// name.
HttpResponse signed_in_page(const WebState& state, const TokenHolder& caller, std::string_view page,
                            HttpMethod method, std::string_view query, const HttpHeaders& headers,
                            std::string_view body) {
  hub::Hub& hub = *state.hub_state;
  const uint64_t now = now_of(state);
  const bool post = method == HttpMethod::post;
  // A post is read from its body and a GET from its query, so both can name the org with an `org`
  // field.
  const nlohmann::json form = parse_form_urlencoded(post ? body : query);
  // A failed lookup counts as no orgs, which leads to the orgs page below.
  std::vector<std::pair<std::string, hub::Role>> orgs = hub::orgs_of_member(hub, caller.who).value_or(
      std::vector<std::pair<std::string, hub::Role>>{});
  const auto holds = [&](const std::string& name) {
    return std::any_of(orgs.begin(), orgs.end(), [&](const auto& o) { return o.first == name; });
  };
  const bool asked_in_form = form.is_object() && form.contains("org") && form["org"].is_string();
  const std::optional<std::string> remembered = cookie_value(headers, kOrgCookie);
  std::string org = asked_in_form ? form["org"].get<std::string>() : remembered.value_or("");
  // A member of "a" and "b" whose cookie says "b" sees "b". If the form asks for "c" instead, that
  // is not held, so the first org, "a", is shown.
  const bool chosen = holds(org);
  if (!chosen) org = orgs.empty() ? std::string() : orgs.front().first;
  // The orgs page itself is exempt, or a person without an org would be redirected to it forever.
  if (orgs.empty() && page != "/orgs") return redirect_see_other("/app/orgs");

  HubPageRequest request;
  const HubAnswer answer = hub_answer_of(state);
  // Both are captured by copy, so the runner does not depend on the reference this function was
  // given.
  request.run = [answer, caller](std::string_view op, const nlohmann::json& args) {
    return hub_page_op(answer, caller, op, args);
  };
  request.user_name = caller.who;
  request.version = state.version;
  request.org = org;
  for (const auto& [name, role] : orgs) request.orgs.emplace_back(name, std::string(hub::role_word(role)));
  if (!org.empty()) request.daemons = fleet_rows(hub, org, now);
  // Points at a local value: the page must be drawn before this function returns, and nothing may
  // keep the pointer.
  request.form = &form;
  request.post = post;
  request.now = now;
  std::optional<std::string> html;
  if (auto pages = installed_web_pages()) html = pages->hub_page(request, page);
  if (!html) {
    std::string rows;
    for (const auto& d : request.daemons)
      rows += fmt::format("<li><a href=\"/app/d/{}/\">{}</a></li>", url_encode(d.name), html_escape(d.name));
    html = fmt::format("<!doctype html><meta charset=utf-8><title>{}</title><p>{} · {}</p><ul>{}</ul>",
                       html_escape(page), html_escape(caller.who), html_escape(org), rows);
  }
  HttpResponse out = html_response(200, std::move(*html));
  // Written only when the form named an org the person is in and the cookie does not hold it yet.
  // The first org shown as a fallback is not remembered as a choice.
  if (chosen && asked_in_form && remembered != org)
    out.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; SameSite=Strict; Secure", kOrgCookie, org));
  return out;
}

// The hand-over into a member daemon's pages: its origin id, a one-use
// code for the person, and the way to the daemon's host.
HttpResponse open_on_daemon(const WebState& state, const TokenHolder& caller, const std::string& org,
                            const std::string& daemon, std::string_view page, const std::string& domain) {
  hub::Hub& hub = *state.hub_state;
  // A lambda so that `HX_ASSIGN` can leave early with the error of either step. The origin id
  // comes first because the code is made for that id.
  auto made = [&]() -> Result<std::pair<std::string, std::string>> {
    HX_ASSIGN(std::string label, hub::daemon_origin_id(hub, org, daemon));
    HX_ASSIGN(std::string code, hub::make_handoff(hub, caller.who, org, label, core::now_unix_secs()));
    return std::pair<std::string, std::string>{std::move(label), std::move(code)};
  }();
  if (!made) return html_response(502, page_html("Could not open it", made.error().to_string()));
  // Leads to `/_session` on the daemon's own host, where `hub_origin_route` redeems the code for a
  // cookie and goes on to `next`.
  return redirect_see_other(fmt::format("https://{}.{}/_session?code={}&next={}", made->first, domain, made->second,
                                        url_encode(local_redirect_path(page))));
}

// Serves "/open/{id}", where `hub_origin_route` sends browsers without a session, and "/d/{name}",
// the links of the fleet page. The sign-in is checked first, so a browser without one learns
// nothing about which daemons exist.
HttpResponse open_daemon(const WebState& state, HttpMethod method, std::string_view sub, std::string_view query,
                         const HttpHeaders& headers) {
  const uint64_t now = now_of(state);
  const std::optional<TokenHolder> caller = signed_in(state, headers, now);
  if (!caller) return to_sign_in(asked_for("/app" + std::string(sub), query));
  if (method == HttpMethod::post)
    return html_response(405, page_html("Not here", "A daemon's pages are not served from the hub: open the daemon "
                                                    "from Fleet."));
  const std::optional<std::string> domain = hub_pages_domain();
  // Both are needed: the daemon's host lies under the pages domain, and the way back leads to the
  // public address.
  if (!domain || !hub_public_url(state))
    return hub_daemon_page();
  hub::Hub& hub = *state.hub_state;
  const auto orgs = hub::orgs_of_member(hub, caller->who).value_or(std::vector<std::pair<std::string, hub::Role>>{});
  if (sub.starts_with("/open/")) {
    const std::string_view rest = sub.substr(6);
    const std::string id(rest.substr(0, rest.find('/')));
    const std::optional<hub::Named> named = hub::origin_by_id(hub, id);
    // An id that is unknown and one of an org the caller is not in give the same 404.
    const bool ours = named && std::any_of(orgs.begin(), orgs.end(), [&](const auto& o) { return o.first == named->org; });
    if (!ours)
      return html_response(404, page_html("No such daemon", "No daemon like that in an org you are in."));
    std::string next = form_text(parse_form_urlencoded(query), "next");
    if (next.empty()) next = "/";
    return open_on_daemon(state, *caller, named->org, named->daemon, next, *domain);
  }
  // /d/{name}[/{rest}]
  const std::string_view rest = sub.substr(3);
  const size_t slash = rest.find('/');
  const std::optional<std::string> name = percent_decode_path(rest.substr(0, slash));
  std::string page = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (!query.empty()) page += "?" + std::string(query);
  const std::optional<std::string> remembered = cookie_value(headers, kOrgCookie);
  std::optional<std::string> org;
  if (name) {
    const auto has_daemon = [&](const std::string& o) {
      auto fleet = hub::read_org_fleet(hub, o);
      return fleet && std::any_of(fleet->begin(), fleet->end(), [&](const hub::Reported& r) { return r.daemon == *name; });
    };
    // Two orgs can have daemons of the same name, so the remembered org is tried first and then
    // the others in order. Once an org is found, `!org` keeps the second loop from reading more
    // fleets.
    for (const auto& [o, _] : orgs)
      if (remembered && o == *remembered && has_daemon(o)) org = o;
    for (const auto& [o, _] : orgs)
      if (!org && has_daemon(o)) org = o;
  }
  // A name that could not be decoded ends here too, as `org` was never set.
  if (!org) return html_response(404, page_html("No such daemon", "No daemon of that name in an org you are in."));
  return open_on_daemon(state, *caller, *org, *name, page, *domain);
}

// The pages below /app, `sub` the path after it; none for a path that is
// not one of them.
std::optional<HttpResponse> hub_pages(WebState& state, HttpMethod method, std::string_view sub,
                                      std::string_view query, const HttpHeaders& headers, std::string_view body) {
  const bool get = method == HttpMethod::get;
  const bool post = method == HttpMethod::post;
  const nlohmann::json query_form = parse_form_urlencoded(query);
  // "/app", "/app/" and "/app/fleet" are all the fleet page, known as "/" from here on.
  if (sub.empty() || sub == "/fleet") sub = "/";
  if (sub == "/signin") {
    if (get) return signup_response(state, 200, form_text(query_form, "next"), "");
    if (post) return password_sign_in(state, body);
    // None tells `hub_app` that the hub has no answer, and the router may go on.
    return std::nullopt;
  }
  // Only a post signs out, so following a link cannot end a session.
  if (sub == "/signout" && post) {
    // The hub's session ends here: its token is revoked, not only forgotten
    // by this browser.
    if (const std::optional<std::string> token = cookie_value(headers, kSignInCookie); token && !token->empty())
      if (auto ended = revoke_token_value(hub_token_place(*state.hub_state), *token); !ended)
        fmt::print(stderr, "halvorix: signing out did not end the hub session: {}\n", ended.error().to_string());
    // The browser's cookie is cleared even when the revoke failed; that failure is only logged.
    HttpResponse out = redirect_see_other("/app/signin");
    out.headers.emplace_back("Set-Cookie", cleared_cookie(kSignInCookie));
    return out;
  }
  if (sub == "/signup" && post) return sign_up(state, body);
  if (sub == "/reset") {
    if (get) return reset_page(state, 200, false);
    if (post) return ask_for_reset(state, body);
    return std::nullopt;
  }
  if (sub == "/reset/confirm") {
    if (get) return new_password_page(state, 200, form_text(query_form, "token"), "");
    if (post) return choose_new_password(state, body);
    return std::nullopt;
  }
  if (sub == "/verify") {
    // The mailed link arrives as a GET and is proved; a post to the same path asks for the link
    // again.
    if (get) return prove_address(state, form_text(query_form, "token"));
    if (post) return mail_link_again(state, headers);
    return std::nullopt;
  }
  if (sub.starts_with("/oauth/") && get) {
    const std::string_view rest = sub.substr(7);
    const std::string provider(rest.substr(0, rest.find('/')));
    // `oauth_start` and `oauth_callback` use the provider's handle without a check, so an unknown
    // name has to stop here.
    if (!hub::find_signin_provider(*state.hub_state, provider)) return error_response(404, "no such sign-in");
    const std::optional<std::string> base = hub_public_url(state);
    if (!base) return signup_response(state, 503, "", "This hub has no public address set (HALVORIX_PUBLIC_URL).");
    // `rest` begins with the provider's name: "github/callback" leaves "/callback", and "github"
    // leaves nothing, which is the start.
    const std::string_view after = rest.substr(provider.size());
    if (after.empty()) return oauth_start(state, provider, *base);
    if (after == "/callback") return oauth_callback(state, provider, *base, query_form, headers);
    return std::nullopt;
  }
  if (sub.starts_with("/open/") || sub.starts_with("/d/")) return open_daemon(state, method, sub, query, headers);
  if (sub == "/" || sub == "/orgs" || sub == "/members") {
    if (method == HttpMethod::other) return std::nullopt;
    const uint64_t now = now_of(state);
    const std::optional<TokenHolder> caller = signed_in(state, headers, now);
    if (!caller) return to_sign_in(asked_for(sub == "/" ? "/app/" : "/app" + std::string(sub), query));
    return signed_in_page(state, *caller, sub, method, query, headers, body);
  }
  return std::nullopt;
}

}  // namespace detail_hub_pages

TokenPlace hub_token_place(const hub::Hub& hub) { return TokenPlace::of(hub.store()); }

// The runner shares ownership of the hub, so the hub lives at least as long as the runner. A
// process without a hub gives an empty function, which must not be called.
HubAnswer hub_answer_of(const WebState& state) {
  std::shared_ptr<hub::Hub> hub = state.hub_state;
  if (!hub) return {};
  return [hub](std::string_view who, std::string_view op, const nlohmann::json& args, uint64_t now)
             -> Result<nlohmann::json> {
    auto answer = hub::run_hub_op(*hub, who, op, args, now);
    // A refusal becomes the operation layer's own denial, so callers can tell it from an operation
    // that failed; other errors pass unchanged.
    if (!answer && hub::is_refused(answer.error())) return fail(op_denied(answer.error().to_string()));
    return answer;
  };
}

// The way into the pages: checks the form token of a post, lets `hub_pages` answer, then puts
// fresh tokens into the HTML that goes out.
std::optional<HttpResponse> hub_app(WebState& state, const HttpRequest& request, const RouteTarget& target) {
  namespace d = detail_hub_pages;
  if (!state.hub_state) return std::nullopt;
  const std::string& path = target.full_path;
  // The slash matters: "/apple" is not one of the hub's paths.
  if (path != "/app" && !path.starts_with("/app/")) return std::nullopt;
  const std::optional<std::string> scope = app_form_scope(path);
  std::string body(request.body_text());
  // Only paths listed as form pages have a scope; a post to any other path below /app reaches
  // `hub_pages` without this check.
  if (scope && request.method == HttpMethod::post) {
    if (!form_token_matches(request.headers, body, *scope)) {
      HttpResponse refused = html_response(
          403, fmt::format("<!doctype html><meta charset=utf-8><title>That form has expired</title><p>That form has "
                           "expired, or did not come from this page. <a href=\"{}\">Open it again</a>.</p>",
                           html_escape("/app/")));
      const std::optional<std::string> cookie = cookie_value(request.headers, kFormCookie);
      // A browser that came without a form cookie gets one with the refusal, while an existing one
      // stays, so forms open in other tabs keep working.
      if (!cookie || cookie->empty()) (void)issue_form_cookie(refused);
      return refused;
    }
    // The token has served its purpose and is taken out, so the pages do not meet it among the
    // form's fields.
    body = strip_csrf_field(body);
  }
  std::optional<HttpResponse> answer =
      d::hub_pages(state, request.method, std::string_view(path).substr(4), target.query, request.headers, body);
  if (!answer) return std::nullopt;
  if (answer->content_type.starts_with("text/html") && !answer->body.empty()) {
    std::optional<std::string> cookie = cookie_value(request.headers, kFormCookie);
    // A cookie already held is used again, since a new one would spoil the forms in pages still
    // open. If none can be drawn, the page goes out without tokens.
    if (!cookie || cookie->empty()) cookie = issue_form_cookie(*answer);
    // The scope must be the text `app_form_scope` gives for the form pages, or each post from them
    // would be refused.
    if (cookie) answer->body = add_csrf_fields(answer->body, csrf_token_for_form(*cookie, "hub"));
  }
  return answer;
}

// Answers hub operations for a caller the hub knows. Whatever it does not take, an unknown token
// included, gives none, so the routes after it can still answer.
std::optional<HttpResponse> hub_api_routes(WebState& state, const HttpRequest& request, const RouteTarget& target) {
  if (!state.hub_state) return std::nullopt;
  std::optional<std::string> token = bearer_token(request.headers);
  // A bearer token goes before the sign-in cookie; the cookie is read only when there is no bearer
  // token.
  if (!token) token = cookie_value(request.headers, kSignInCookie);
  if (!token || token->empty()) return std::nullopt;
  const std::optional<TokenHolder> caller =
      authenticate_token(hub_token_place(*state.hub_state), *token, core::now_unix_secs());
  if (!caller) return std::nullopt;
  const std::string_view path = target.page_path;
  if (request.method == HttpMethod::post && path == "/mcp") {
    McpServer server{state, nullptr};
    return serve_mcp(McpMode::hub, server, *caller, request);
  }
  if (!path.starts_with("/api/") || path == "/api/ops") return std::nullopt;
  const std::string_view op = path.substr(5);
  const OpSpec* row = lookup_op(op);
  // Only operations marked for the hub run here; others are left to the remaining routes even
  // though the caller is known.
  if (!row || !row->hub) return std::nullopt;
  auto args = api_arguments(request.method, op, target.query, request.body);
  // `api_arguments` gives either the arguments or a finished refusal, which is sent as it is
  // before anything runs.
  if (auto* refused = std::get_if<HttpResponse>(&args)) return std::move(*refused);
  auto answer = call_hub_op(hub_answer_of(state), *caller, op, std::get<nlohmann::json>(args));
  if (!answer) return op_error_response(answer.error());
  return json_response(200, *answer);
}

}  // namespace halvorix::daemon
