/*
 * Draws the theme switch and the brand mark, and pins a finished page to a theme. Pages carry the
 * switch in its system state; apply_theme later searches for that exact text and swaps it, so
 * theme_button has to give the same bytes for the same theme every time. The switch and the cookie
 * take their words from one table.
 */
#include "ui/theme.hpp"

#include <fmt/core.h>

#include "base/text.hpp"

namespace halvorix::ui {

namespace detail_theme {

struct ThemeWords {
  std::string_view mode, next, label, next_label;
};

// Indexed by the numeric value of Theme, so the rows must stand in the order of its enumerators.
// Each row's next is the mode of the row after it, and the last leads back to the first.
constexpr ThemeWords kWords[] = {
    {"system", "light", "System", "Light"},
    {"light", "dark", "Light", "Dark"},
    {"dark", "system", "Dark", "System"},
};

// The two drawings of the console's mark, 24 by 24: a rounded tile, an arrow
// and a short line, a second short line with a check mark beside it.
constexpr std::string_view kMarkLight =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\"><rect width=\"24\" "
    "height=\"24\" rx=\"4\" fill=\"#20252B\"/><g fill=\"none\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "stroke-width=\"2\"><path d=\"M5 7.5h12.5M14 4.5l3.5 3-3.5 3\" stroke=\"#F5F1EA\"/><path d=\"M5 13h8\" "
    "stroke=\"#F5F1EA\"/><path d=\"M5 18h5.5\" stroke=\"#B9784F\"/><path d=\"M13.5 17.5l2 2 3.5-4\" "
    "stroke=\"#B9784F\"/></g></svg>";
// The same paths as the light drawing with #20252B and #F5F1EA exchanged; the #B9784F strokes
// stay.
constexpr std::string_view kMarkDark =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\"><rect width=\"24\" "
    "height=\"24\" rx=\"4\" fill=\"#F5F1EA\"/><g fill=\"none\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "stroke-width=\"2\"><path d=\"M5 7.5h12.5M14 4.5l3.5 3-3.5 3\" stroke=\"#20252B\"/><path d=\"M5 13h8\" "
    "stroke=\"#20252B\"/><path d=\"M5 18h5.5\" stroke=\"#B9784F\"/><path d=\"M13.5 17.5l2 2 3.5-4\" "
    "stroke=\"#B9784F\"/></g></svg>";

// Only the first "<svg " is replaced, five characters with its space, so the attributes that
// follow it stay intact. Text without that tag comes back unchanged.
std::string with_classes(std::string_view svg, std::string_view classes) {
  std::string out(svg);
  const size_t at = out.find("<svg ");
  if (at != std::string::npos)
    out.replace(at, 5, fmt::format("<svg class=\"{}\" aria-hidden=\"true\" focusable=\"false\" ", classes));
  return out;
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace detail_theme

std::string theme_button(Theme current) {
  const auto& w = detail_theme::kWords[static_cast<size_t>(current)];
  // The attribute values stand without quotes, so the table's mode and next must stay free of
  // spaces.
  return fmt::format(
      "<form class=theme-form method=post action=/theme><button class=theme-btn data-mode={} name=to value={} "
      "aria-label=\"Theme: {}. Switch to {}.\">{}</button></form>",
      w.mode, w.next, w.label, w.next_label, w.label);
}

Theme theme_from_cookie(std::optional<std::string_view> cookie) {
  if (!cookie) return Theme::system;
  for (auto piece : base::split_at(*cookie, ';'))
    if (auto theme = theme_of_cookie_piece(piece)) return *theme;
  return Theme::system;
}

// Choosing system is stored as a value of its own, not by dropping the cookie. Max-Age counts
// seconds: 365 days of 86400.
std::string theme_cookie(Theme theme) {
  return fmt::format("hvx_theme={}; Path=/; Max-Age=31536000; SameSite=Lax",
                     detail_theme::kWords[static_cast<size_t>(theme)].mode);
}

std::string apply_theme(std::string page, Theme theme) {
  if (theme == Theme::system) return page;
  detail_theme::replace_first(page, "<html lang=en>",
                              theme == Theme::light ? "<html lang=en data-theme=light>"
                                                    : "<html lang=en data-theme=dark>");
  // A switch that differs by one byte is not found and keeps its system state. For dark,
  // data-mode=system value=light becomes data-mode=dark value=system.
  detail_theme::replace_first(page, theme_button(Theme::system), theme_button(theme));
  return page;
}

std::string brand_mark_svg() {
  return detail_theme::with_classes(detail_theme::kMarkLight, "mark mark-on-light") +
         detail_theme::with_classes(detail_theme::kMarkDark, "mark mark-on-dark");
}

}  // namespace halvorix::ui
