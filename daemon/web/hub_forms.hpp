#pragma once
// The hub's form protection and the small pieces its routes share. A hub's
// pages are reached by browsers that may not be signed in yet, so a form is
// tied to a random per-browser cookie (`hvx_form`) instead of a sign-in: the
// form token is a digest of the cookie and the scope of the pages it
// protects; pages carry it in a hidden `_csrf` field, and the routes take it
// out of a posted body before the form is read.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/web/http.hpp"

namespace halvorix::daemon {

struct WebState;

inline constexpr std::string_view kFormCookie = "hvx_form";

// "hub" for the hub's own form pages, none for any other path.
std::optional<std::string> app_form_scope(std::string_view path);
// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the label,
// the scope and the cookie, separated by single spaces.
std::string csrf_token_for_form(std::string_view form_cookie, std::string_view scope);
// Draws a new form cookie, adds its `Set-Cookie` to the answer and gives its
// value; none (and no header) when the random source fails.
std::optional<std::string> issue_form_cookie(HttpResponse& answer);
// The HTML with "<input type=hidden name=_csrf value={token}>" after the
// opening tag of every form whose tag mentions "post" (letter case ignored).
std::string add_csrf_fields(std::string_view html, std::string_view token);
// A form-encoded body without its `_csrf` pairs (the name compared decoded).
std::string strip_csrf_field(std::string_view body);
// Whether a posted body's `_csrf` equals the token of the request's form
// cookie for the scope (constant time); false without a cookie.
bool form_token_matches(const HttpHeaders& headers, std::string_view body, std::string_view scope);

// `HALVORIX_PUBLIC_URL` without trailing slashes, else "https://{pages
// domain}", else none.
std::optional<std::string> hub_public_url(const WebState& state);
// `HALVORIX_PAGES_DOMAIN` trimmed of white space and dots, lower-cased.
std::optional<std::string> hub_pages_domain();
// Whether the request is addressed to the hub's own host; false on a
// process that does not serve the hub.
bool is_hub_host(const WebState& state, const HttpHeaders& headers);

}  // namespace halvorix::daemon
