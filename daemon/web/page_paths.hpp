#pragma once
// The addresses of the tenant's pages as the router tells them apart: which
// paths are pages, which of them show one project or all (and may carry a
// project prefix, `/{project}/queue`), the old paths that redirect, and the
// names a project may not take because a route has them.
//
// Owns: the page path tables. Calls nothing. Called by the router, the
// project registry and the pages (ui/), which link their own addresses by
// the same tables.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace halvorix::daemon {

// The 27 paths of the pages that show one project or all of them.
std::span<const std::string_view> project_page_paths();

// The 27 project page paths, and "/questions", "/agents" and "/moves".
bool is_project_page_path(std::string_view path);
// The 27 project page paths, and "/me", "/moves", "/agents", "/questions"
// and "/me/tokens".
bool is_tenant_page_path(std::string_view path);
// "/web/queue" gives ("web", "/queue"), "/web" and "/web/" give ("web",
// "/"): a project of 1 to 64 bytes of a-z, 0-9, "_" and "-" that is not a
// reserved name, before a project page path. None otherwise.
std::optional<std::pair<std::string, std::string>> split_project_prefix(std::string_view path);
// The target of an old path ("/moves", "/questions", "/agents") with the
// query kept; none for any other path.
std::optional<std::string> legacy_redirect(std::string_view path, std::string_view query);
// Whether the name, its ASCII letters lowered, is a reserved first segment or
// the first segment of a page path (the empty name is reserved).
bool is_reserved_path_name(std::string_view name);

}  // namespace halvorix::daemon
