#pragma once
// The static files of the pages, compiled into the program: the site's 25
// assets (`/assets/{name}`: the two stylesheets, the live-page script, the
// fonts, the brand marks, the icons and the share cards) and the console's
// icon set (`/icons/{name}`). Nothing is read from disk.

#include <optional>
#include <span>
#include <string_view>

namespace halvorix::ui {

struct StaticFile {
  std::string_view content_type;
  std::string_view bytes;
};

// By the name after `/assets/`, compared exactly; none for any other name.
std::optional<StaticFile> asset_by_name(std::string_view name);
// The 25 names, `site.css` first and `og/how-it-works.png` last.
std::span<const std::string_view> asset_names();
// A file of the console's icon set by its name.
std::optional<StaticFile> web_manifest(std::string_view name);

}  // namespace halvorix::ui
