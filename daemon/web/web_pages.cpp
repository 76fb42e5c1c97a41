// The pages the router answers until the web UI's own: the sign-in page, a
// plain page for each tenant page path, and the not-found page. The paths
// are the web UI's; the pages say plainly what this build serves.

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_web_pages {

// The tenant's page paths; the first ones show one project or all.
constexpr std::array<std::string_view, 4> kProjectPages{"/", "/work", "/queue", "/unshipped"};
constexpr std::array<std::string_view, 5> kOtherPages{"/settings", "/settings/setup", "/machines", "/brain", "/jobs"};
constexpr std::array<std::string_view, 3> kReserved{"api", "login", "assets"};

constexpr std::string_view kHead = "<!doctype html><meta charset=utf-8>";

}  // namespace detail_web_pages

bool is_project_page_path(std::string_view path) {
  for (auto p : detail_web_pages::kProjectPages)
    if (p == path) return true;
  return false;
}

bool is_tenant_page_path(std::string_view path) {
  if (is_project_page_path(path)) return true;
  for (auto p : detail_web_pages::kOtherPages)
    if (p == path) return true;
  return false;
}

std::optional<std::pair<std::string, std::string>> split_project_prefix(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view project = path.substr(1, slash - 1);
  const std::string_view rest = path.substr(slash);
  if (project.empty() || project.size() > 64) return std::nullopt;
  for (char c : project)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  for (auto r : detail_web_pages::kReserved)
    if (r == project) return std::nullopt;
  if (!is_project_page_path(rest) || rest == "/") return std::nullopt;
  return std::pair{std::string(project), std::string(rest)};
}

std::string sign_in_page(std::string_view version, std::string_view next, std::string_view message) {
  std::string out = fmt::format("{}<title>Sign in</title><h1>Sign in to Halvorix</h1>", detail_web_pages::kHead);
  if (!message.empty()) out += fmt::format("<p role=alert>{}</p>", html_escape(message));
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

HttpResponse sign_in_response(uint16_t status, std::string_view version, std::string_view next,
                              std::string_view message) {
  return html_response(status, sign_in_page(version, next, message));
}

HttpResponse sign_in_refused_page(std::string_view version, std::string_view next) {
  return sign_in_response(401, version, next, "That name and password do not match.");
}

std::string not_found_page(std::string_view path) {
  return fmt::format("{}<title>Not found</title><h1>Not found</h1><p>There is no page at <code>{}</code>.</p>",
                     detail_web_pages::kHead, html_escape(path));
}

std::optional<std::pair<uint16_t, std::string>> page_router(std::string_view tenant, const TokenHolder& caller,
                                                           std::string_view page_path, bool post) {
  if (!is_tenant_page_path(page_path) || post) return std::nullopt;
  return std::pair<uint16_t, std::string>{
      200, fmt::format("{}<title>{} · Halvorix</title><h1>{}</h1><p>Signed in as {}. The pages of this install are "
                       "not in this build yet: its API is at <a href=/api/ops>/api/ops</a> and its MCP endpoint at "
                       "/mcp.</p><form method=post action=/logout><button>Sign out</button></form>",
                       detail_web_pages::kHead, html_escape(tenant), html_escape(tenant), html_escape(caller.who))};
}

HttpResponse not_in_this_build(std::string_view what) {
  return error_response(501, fmt::format("{}: not available in this build", what), "not_available");
}

}  // namespace halvorix::daemon
