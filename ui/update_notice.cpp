/*
 * Asks for the update status and turns it into a banner with a link to the updates page. A failed
 * call or a status without an available version yields no notice at all.
 */
#include "ui/update_notice.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::optional<std::string> update_banner_text(const nlohmann::json& status) {
  const nlohmann::json& available = object_of(status, "available");
  const Json* version = member(available, "version");
  // Only a version given as a string counts as a release. The release date is optional: without a
  // string there, its part is simply left out.
  if (!version || !version->is_string()) return std::nullopt;
  const Json* released = member(available, "released");
  const std::string released_part =
      released && released->is_string() ? " · released " + html_escape(as_text(*released)) : std::string();
  // A changelog address that outside_href does not accept leaves an empty href, and the banner
  // still appears.
  return fmt::format("<b>Update available: v{} → v{}</b>{} · <a href=\"{}\" rel=noopener>Changelog</a>",
                     html_escape(text_of(status, "current")), html_escape(as_text(*version)), released_part,
                     outside_href(text_of(available, "changelog")).value_or(""));
}

std::string update_notice(const PageCtx& ctx) {
  auto answer = ctx.call("update_status");
  if (!answer) return {};
  auto banner = update_banner_text(object_of(*answer, "updates"));
  if (!banner) return {};
  return fmt::format(
      "<div class=ledger role=status><div class=alarm>{}<div>{} · <a href=\"{}\">Update now</a></div><span></span>"
      "</div></div>",
      chip_html("amb", "update"), *banner, "/operator/updates");
}

}  // namespace halvorix::ui
