#pragma once
// The shell of every HTML page of the public site: one top bar, one footer,
// one stylesheet and icon, and a head finished by `site_head`. Generated
// pages (markdown pages, the brand kit, not-found) are wrapped by
// `site_layout`; stored pages get their header and footer swapped for the
// current ones and their relative links rewritten by `stored_page`. Each
// takes the origin of the site's own links, `site_origin` unless given.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/site/site_origin.hpp"

namespace halvorix::ui {

struct SitePage {
  std::string_view path;     // "/", "/docs/agents"
  std::string_view body;     // a stored HTML document or markdown
  std::string_view section;  // a navigation entry's path, or ""
};

// The main navigation, in order.
const std::vector<NavEntry>& site_nav();

// A finished document; with no path it is the not-found page (its head's
// path is "/404" and it is not indexable).
std::string site_layout(std::string_view title, std::string_view description, std::string_view main,
                        std::string_view section, std::optional<std::string_view> path,
                        std::string_view origin = site_origin());
std::string site_header(std::string_view section, std::string_view origin = site_origin());
std::string site_footer(std::string_view origin = site_origin());
std::string stored_page(const SitePage& page, std::string_view origin = site_origin());
// [start of the first `open`, end of the first `close` after it), or none.
std::optional<std::pair<size_t, size_t>> find_element(std::string_view document, std::string_view open,
                                                      std::string_view close);
std::string brand_page(std::string_view origin = site_origin());

// A stored page's link target as the site serves it, for a page in `dir`.
std::string rewrite_site_link(std::string_view target, std::string_view dir, std::string_view origin);

}  // namespace halvorix::ui
