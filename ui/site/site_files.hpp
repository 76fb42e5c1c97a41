#pragma once
// The public site's machine-readable files (sitemap, robots, the llms files,
// the web app manifest, the redirects for a static host) and its static
// export: every page, its markdown and those files as named files, which the
// command line's site builder writes out and uploads. Pure; nothing fails.

#include <string>
#include <string_view>
#include <vector>

#include "ui/site/site_origin.hpp"

namespace halvorix::ui {

struct SiteFile {
  std::string name;  // relative, "/" between directories
  std::string bytes;
};

std::string robots_document();
std::string llms_document();
std::string redirects_document();
std::string sitemap_xml();
std::string llms_full_text(std::string_view origin = site_origin());
std::string site_webmanifest();

// The pages and their markdown (two files a page path), the eight root
// files, 404.html and _redirects, in that order.
std::vector<SiteFile> site_export(std::string_view origin = site_origin());

}  // namespace halvorix::ui
