/*
 * Decides which request paths are pages, using fixed tables that are compared byte for byte. A
 * path with a project in front is cut into the project and the page, and the cut stands only if
 * the page is listed and the project name is not reserved. Reserved names come partly from the
 * page tables themselves, so a path's first segment can't be read both as a page and as a project.
 * Nothing here changes after start-up, so calls may come in any order.
 */
#include "daemon/web/page_paths.hpp"

#include <array>

#include "base/text.hpp"

namespace halvorix::daemon {

namespace detail_page_paths {

constexpr std::array<std::string_view, 28> kProjectPages{
    "/",         "/changes",  "/unshipped", "/projects",          "/move",
    "/queue",    "/work",     "/flow",      "/backends",          "/machines",
    "/cost",     "/waste",    "/releases",  "/spend",             "/analysis",
    "/autofix",  "/rate",     "/tests",     "/brain",             "/jobs",
    "/workflows", "/settings", "/settings/members", "/settings/secrets", "/settings/budget",
    "/settings/setup", "/settings/notifications", "/glossary"};

// The old paths of project pages, and the account pages.
constexpr std::array<std::string_view, 3> kOldProjectPages{"/questions", "/agents", "/moves"};
constexpr std::array<std::string_view, 2> kAccountPages{"/me", "/me/tokens"};

// Each old path here is also listed among the project or old project pages, so "/web/moves" still
// splits into "web" and "/moves" before a redirect is looked up.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLegacy{
    {{"/moves", "/changes"}, {"/questions", "/work"}, {"/agents", "/work?tab=agents"}}};

// First segments the web server answers to besides the pages ("pricing" is
// kept for the public site, "alarms" and "host" are the operator's and the
// joined hosts' addresses).
constexpr std::string_view kReserved[] = {
    "operator", "me",       "api",     "hook",     "hooks",          "live",      "mcp",     "assets",  "icons",
    "login",    "logout",   "signup",  "reset",    "install",        "p",         "all",     "d",       "app",
    "static",   "auth",     "oauth",   "health",   "favicon.ico",    "_session",  "healthz", "ca.crt",  "cloud",
    "link",     "open",     "orgs",    "signin",   "site",           "theme",     "verify",  "members", "setup",
    "compare",  "release-status", "privacy", "terms", "security",    "about",     "blog",    "changelog",
    "downloads", "download", "status", "webhook", "webhooks",        "metrics",   "well-known", ".well-known",
    "robots.txt", "sitemap.xml", "llms.txt", "docs", "facts",        "pricing",    "alarms",    "host"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view path) {
  // Whole paths have to match: "/queue/" or "/queue/x" is not found by the entry "/queue".
  for (auto p : list)
    if (p.size() == path.size() && p == path) return true;
  return false;
}

// The path without its leading slashes, up to the next one.
std::string_view first_segment(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // With no further slash `find` gives npos and the whole rest is returned; "/" gives the empty
  // segment.
  return path.substr(0, path.find('/'));
}

bool project_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace detail_page_paths

std::span<const std::string_view> project_page_paths() { return detail_page_paths::kProjectPages; }

bool is_project_page_path(std::string_view path) {
  namespace d = detail_page_paths;
  return d::listed(d::kProjectPages, path) || d::listed(d::kOldProjectPages, path);
}

bool is_tenant_page_path(std::string_view path) {
  namespace d = detail_page_paths;
  return is_project_page_path(path) || d::listed(d::kAccountPages, path);
}

std::optional<std::pair<std::string, std::string>> split_project_prefix(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view rest = path.substr(1);
  const size_t slash = rest.find('/');
  const std::string_view project = rest.substr(0, slash);
  // The page gets its leading slash back: "/web/settings/members" gives "/settings/members", while
  // "/web" and "/web/" both give "/".
  const std::string page = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  if (project.empty() || project.size() > 64) return std::nullopt;
  for (char c : project)
    if (!detail_page_paths::project_byte(c)) return std::nullopt;
  // The reserved test keeps "/queue" from being read as a project "queue" showing "/", since
  // "queue" is the first segment of a page.
  if (is_reserved_path_name(project) || !is_project_page_path(page)) return std::nullopt;
  return std::pair{std::string(project), page};
}

std::optional<std::string> legacy_redirect(std::string_view path, std::string_view query) {
  for (const auto& [old, target] : detail_page_paths::kLegacy) {
    if (old != path) continue;
    std::string out(target);
    if (!query.empty()) {
      // A target may bring its own query: "/agents" with "a=1" becomes "/work?tab=agents&a=1",
      // "/moves" becomes "/changes?a=1". The query is expected without its "?".
      out += out.find('?') == std::string::npos ? '?' : '&';
      out += query;
    }
    return out;
  }
  return std::nullopt;
}

bool is_reserved_path_name(std::string_view name) {
  namespace d = detail_page_paths;
  // Only the name is lowered, so the table entries have to be in lower case to match.
  const std::string lower = base::ascii_lower(name);
  for (auto r : d::kReserved)
    if (r == lower) return true;
  // A page added to these tables reserves its first segment by itself: "/settings/members"
  // reserves "settings". The entry "/" has an empty first segment, which is what makes the empty
  // name reserved.
  for (auto list : {std::span<const std::string_view>(d::kProjectPages), std::span<const std::string_view>(d::kOldProjectPages),
                    std::span<const std::string_view>(d::kAccountPages)})
    for (auto p : list)
      if (d::first_segment(p) == lower) return true;
  return false;
}

}  // namespace halvorix::daemon
