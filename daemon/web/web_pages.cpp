// The router's side of the pages: the sign-in page, the not-found pages and
// a tenant's page, drawn by the installed web pages (page_seam.hpp), or, in
// a process that installed none, by plain stand-ins that say what this
// process serves.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_web_pages {

// Each page function calls installed_web_pages() anew and, when that gives pages, hands its
// arguments on to them; otherwise it builds a small HTML string here. The sign-in functions return
// bare text, which sign_in_response pairs with a status. page_request gathers the caller's name,
// scopes and operation runner into the PageRequest that page_router and not_found_in_layout take.
// Values put into the plain markup go through html_escape first, so a new one must too.
constexpr std::string_view kHead = "<!doctype html><meta charset=utf-8>";

std::string plain_sign_in_page(std::string_view version, std::string_view next, std::string_view message) {
  std::string out = fmt::format("{}<title>Sign in</title><h1>Sign in to Halvorix</h1>", kHead);
  // An empty message leaves the alert paragraph out; need_access_page relies on this when it falls
  // back here.
  if (!message.empty()) out += fmt::format("<p role=alert>{}</p>", html_escape(message));
  // Two forms post to /login and differ in their fields: user and password, or token alone. {0} is
  // used in both, so either way of signing in carries the same next.
  out += fmt::format(
      "<form method=post action=/login><input type=hidden name=next value=\"{0}\">"
      "<label>Name <input name=user autocomplete=username></label>"
      "<label>Password <input type=password name=password autocomplete=current-password></label>"
      "<button>Sign in</button></form>"
      "<form method=post action=/login><input type=hidden name=next value=\"{0}\">"
      "<label>Token <input type=password name=token></label><button>Sign in with a token</button></form>"
      "<p><small>halvorix {1}</small></p>",
      html_escape(next), html_escape(version));
  return out;
}

std::string plain_not_found_page(std::string_view address) {
  return fmt::format("{}<title>Not found</title><h1>Not found</h1><p>There is no page at <code>{}</code>.</p>", kHead,
                     html_escape(address));
}

}  // namespace detail_web_pages

std::string sign_in_page(std::string_view version, std::string_view next, std::string_view message) {
  if (auto pages = installed_web_pages()) return pages->sign_in_page(version, next, message);
  return detail_web_pages::plain_sign_in_page(version, next, message);
}

std::string need_access_page(std::string_view version, std::string_view next) {
  if (auto pages = installed_web_pages()) return pages->need_access_page(version, next);
  // The plain form has no wording of its own for this case, so the visitor gets the ordinary
  // sign-in page without a message.
  return detail_web_pages::plain_sign_in_page(version, next, {});
}

HttpResponse sign_in_response(uint16_t status, std::string_view version, std::string_view next,
                              std::string_view message) {
  return html_response(status, sign_in_page(version, next, message));
}

HttpResponse sign_in_refused_page(std::string_view version, std::string_view next) {
  // The text does not say which of the two was wrong, so it gives no hint whether the name exists.
  return sign_in_response(401, version, next, "That name and password do not match.");
}

std::string not_found_page(std::string_view version, std::string_view address) {
  if (auto pages = installed_web_pages()) return pages->not_found_page(version, address);
  return detail_web_pages::plain_not_found_page(address);
}

PageRequest page_request(const LiveTenant& tenant, std::string_view tenant_name, const TokenHolder& caller,
                         std::string_view version) {
  PageRequest out;
  // Tenant and caller are captured by value, so run does not depend on this function's reference
  // parameters after it returns. The caller is fixed here: a page picks the operation and its
  // arguments, not who runs it.
  out.run = [tenant, caller](std::string_view op, const nlohmann::json& args) {
    return tenant_page_op(tenant, caller, op, args);
  };
  out.user_name = caller.who;
  out.tenant_id = std::string(tenant_name);
  out.version = std::string(version);
  // The words follow this list's order: a caller with manage and read gets read first. A scope
  // missing from the list never reaches the pages.
  for (auto scope : {TokenScope::read, TokenScope::operate, TokenScope::manage, TokenScope::admin, TokenScope::agent})
    if (caller.scopes.has(scope)) out.scopes.emplace_back(base::to_word(scope));
  out.now = core::now_unix_secs();
  return out;
}

std::string not_found_in_layout(const PageRequest& request, std::string_view address) {
  if (auto pages = installed_web_pages()) return pages->not_found_in_layout(request, address);
  // The plain page has no layout, so the request goes unused.
  return detail_web_pages::plain_not_found_page(address);
}

std::optional<std::pair<uint16_t, std::string>> page_router(const PageRequest& request, std::string_view page_path,
                                                           const nlohmann::json& fields, bool post) {
  if (auto pages = installed_web_pages()) return pages->tenant_page(request, page_path, fields, post);
  // The plain page takes no form, so a post gives none even at a valid tenant page path. Every
  // valid path otherwise gets the same 200 page below.
  if (!is_tenant_page_path(page_path) || post) return std::nullopt;
  return std::pair<uint16_t, std::string>{
      200, fmt::format("{}<title>{} · Halvorix</title><h1>{}</h1><p>Signed in as {}. The pages of this install are "
                       "not in this process: its API is at <a href=/api/ops>/api/ops</a> and its MCP endpoint at "
                       "/mcp.</p><form method=post action=/logout><button>Sign out</button></form>",
                       detail_web_pages::kHead, html_escape(request.tenant_id), html_escape(request.tenant_id),
                       html_escape(request.user_name))};
}

HttpResponse not_in_this_build(std::string_view what) {
  return error_response(501, fmt::format("{}: not available in this build", what), "not_available");
}

}  // namespace halvorix::daemon
