#pragma once
// The public site: its fixed page table (stored HTML documents and markdown
// pages, all compiled in), each page's markdown form, and the one entry
// point `site_page` that answers a request path for the web router and the
// static export. Nothing is read from disk and nothing fails: a path the site
// does not have gets the not-found page with status 404.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/site/site_origin.hpp"
#include "ui/site/site_shell.hpp"

namespace halvorix::ui {

struct SiteAnswer {
  std::string body;                     // empty for a redirect
  std::optional<std::string> location;  // a redirect's address
  std::string content_type;
  uint16_t status = 200;  // 200, 303, 404
};

// The 25 pages, in the table's order.
std::span<const SitePage> site_page_table();
// Whether a page's body is a stored HTML document (else markdown).
bool is_stored_page(const SitePage& page);

// The answer for a request path, with or without its query.
SiteAnswer site_page(std::string_view path, std::string_view origin = site_origin());
// The 26 page paths in the sitemap's and the export's order, `/brand` last.
std::vector<std::string> site_paths();
SiteAnswer site_not_found_page(std::string_view origin = site_origin());
// A markdown page's own source, unchanged.
std::string page_markdown_source(const SitePage& page);

}  // namespace halvorix::ui
