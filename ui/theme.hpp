#pragma once
// The reader's theme and the console's brand mark. A page follows the
// operating system's light or dark unless the reader pinned one with the
// `hvx_theme` cookie; the web server applies the choice to every finished
// page, so a pinned page arrives in its theme without a script.

#include <optional>
#include <string>
#include <string_view>

#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

// The theme switch for a current theme: a form posting to /theme whose one
// button names the next theme (system, light, dark, system, ...).
std::string theme_button(Theme current);
// The first piece of a Cookie header that names a theme; system without one.
Theme theme_from_cookie(std::optional<std::string_view> cookie);
// "hvx_theme={}; Path=/; Max-Age=31536000; SameSite=Lax".
std::string theme_cookie(Theme theme);
// The page in the theme: `data-theme` on the first "<html lang=en>" and the
// first switch (written in its system state) rewritten; system leaves the
// page as it is.
std::string apply_theme(std::string page, Theme theme);
// The console's mark, its light variant then its dark one.
std::string brand_mark_svg();

}  // namespace halvorix::ui
