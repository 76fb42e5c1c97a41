/*
 * Ties the forms of the hub's pages to the browser that was shown them, and works out the hub's
 * public address and host. A page answer gets a form cookie from `issue_form_cookie` and hidden
 * fields from `add_csrf_fields`; the later post is checked by `form_token_matches`, which computes
 * the token again from the cookie. Nothing is stored on the server, so cookie, label and scope
 * must be the same at both ends.
 */
#include "daemon/web/hub_forms.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

namespace detail_hub_forms {

// Part of the digested text: changing it makes the tokens in pages already open stop matching.
constexpr std::string_view kFormLabel = "halvorix hub form";

// Paths are compared whole, which is why "/app" and "/app/" both stand here.
constexpr std::array<std::string_view, 10> kHubFormPages{
    "/app", "/app/", "/app/orgs", "/app/members", "/app/signin", "/app/signout", "/app/signup", "/app/verify",
    "/app/reset", "/app/reset/confirm"};

// Changes bytes one for one, so an offset found in the result is the same place in the input;
// `add_csrf_fields` depends on that.
std::string ascii_lower_letters(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A variable set to the empty string counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace detail_hub_forms

std::optional<std::string> app_form_scope(std::string_view path) {
  for (auto page : detail_hub_forms::kHubFormPages)
    if (page == path) return std::string("hub");
  return std::nullopt;
}

std::string csrf_token_for_form(std::string_view form_cookie, std::string_view scope) {
  const std::string text = fmt::format("{} {} {}", detail_hub_forms::kFormLabel, scope, form_cookie);
  return base::sha256_hex(text).substr(0, 32);
}

std::optional<std::string> issue_form_cookie(HttpResponse& answer) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string value = base::lower_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  answer.headers.emplace_back("Set-Cookie", strict_cookie(kFormCookie, value));
  return value;
}

std::string add_csrf_fields(std::string_view html, std::string_view token) {
  const std::string lower = detail_hub_forms::ascii_lower_letters(html);
  // The value stands without quotes, which holds only while the token is plain hex.
  const std::string field = fmt::format("<input type=hidden name=_csrf value={}>", token);
  std::string out;
  out.reserve(html.size());
  size_t at = 0;
  while (true) {
    const size_t open = lower.find("<form", at);
    if (open == std::string::npos) break;
    const size_t close = lower.find('>', open);
    // A tag that is never closed gets no field; the rest of the page is copied as it stands.
    if (close == std::string::npos) break;
    out.append(html.substr(at, close + 1 - at));
    if (std::string_view(lower).substr(open, close - open).find("post") != std::string_view::npos) out += field;
    at = close + 1;
  }
  out.append(html.substr(at));
  return out;
}

std::string strip_csrf_field(std::string_view body) {
  std::string out;
  for (std::string_view piece : form_without_csrf(body)) {
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

bool form_token_matches(const HttpHeaders& headers, std::string_view body, std::string_view scope) {
  const auto cookie = cookie_value(headers, kFormCookie);
  // An empty cookie is refused too, since its token could be computed by anyone.
  if (!cookie || cookie->empty()) return false;
  const std::string sent = form_text(parse_form_urlencoded(body), "_csrf");
  return same_text_constant_time(sent, csrf_token_for_form(*cookie, scope));
}

std::optional<std::string> hub_public_url(const WebState& state) {
  if (auto url = detail_hub_forms::env_text("HALVORIX_PUBLIC_URL")) {
    while (url->ends_with('/')) url->pop_back();
    return url;
  }
  if (state.pages_domain) return fmt::format("https://{}", *state.pages_domain);
  return std::nullopt;
}

std::optional<std::string> hub_pages_domain() {
  auto raw = detail_hub_forms::env_text("HALVORIX_PAGES_DOMAIN");
  if (!raw) return std::nullopt;
  std::string_view v = trim_white(*raw);
  while (v.starts_with('.')) v.remove_prefix(1);
  while (v.ends_with('.')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return base::ascii_lower(v);
}

bool is_hub_host(const WebState& state, const HttpHeaders& headers) {
  if (!state.hub) return false;
  std::string_view host;
  if (auto it = headers.find("host"); it != headers.end()) host = it->second;
  // Cuts off the port: "hub.example:8443" is compared as "hub.example".
  host = host.substr(0, host.find(':'));
  // With no pages domain to compare with, the hub takes every host, but only while there are no
  // live tenants.
  if (!state.pages_domain) return !state.tenants || state.tenants->live_tenants_empty();
  return host == *state.pages_domain || host == "app." + *state.pages_domain;
}

}  // namespace halvorix::daemon
