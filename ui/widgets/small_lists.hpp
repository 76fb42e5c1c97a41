#pragma once
// Short renderers that turn a list of texts or pairs into HTML (once, into
// JSON text) for several tenant pages: JSON string literals for the hooks
// file, role options, why spans, code cells, owner handles, the sentences of
// the targets that fail now, the cost page's tab links and the public site's
// navigation links. None keeps state or fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::ui {

// The roles of a member of a hub organisation, weakest first.
inline constexpr std::string_view kHubRoles[] = {"viewer", "member", "admin", "owner"};
// The tabs of the cost page, as (key, label).
inline constexpr std::pair<std::string_view, std::string_view> kCostTabs[] = {
    {"", "Trends"}, {"summary", "Summary and waste"}, {"checks", "By check"}, {"repos", "By repo"}, {"days", "By day"}};

// The text as the JSON string literal a JSON writer gives for it (a broken
// UTF-8 sequence written as U+FFFD); `json_string_list` each text so.
std::string json_string_literal(std::string_view text);
std::vector<std::string> json_string_list(const std::vector<std::string>& texts);
// "<option selected>R</option>" for the current role, "<option>R</option>"
// for the others, appended to `out`; the roles are fixed words.
void role_options(std::string& out, std::span<const std::string_view> roles, std::string_view current);
// "<span class=why>T</span>" for each text, escaped.
std::vector<std::string> why_spans(std::span<const std::string> texts);
// "<code>T</code>" for each text, escaped.
std::vector<std::string> code_cells(std::span<const std::string> texts);
// Each name as it is when it holds "@", else "@" and the name.
std::vector<std::string> owner_handles(std::span<const std::string> names);

// A target branch that fails now and the number of its failures.
struct BrokenTarget {
  std::string repo, to;
  uint64_t failures = 0;
};
// One failure on a target: its check and the test it names, if any.
struct TargetFailure {
  std::string repo, to, check;
  std::optional<std::string> test;
};
// One sentence per target: "<b>main</b> fails 2 tests now: ..." or
// "<b>main</b> is red on <code>lint</code> (its log names no test)".
std::vector<std::string> broken_target_lines(std::span<const BrokenTarget> targets,
                                             std::span<const TargetFailure> failures);

// The cost page's tab links appended to `out`, the current tab in front.
void cost_tab_cars(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> tabs,
                   std::string_view current, uint64_t days, std::string_view extra);

// A navigation item of the public site: its label and its path.
struct SiteNavItem {
  std::string_view label, path;
};
// The site's navigation links, the current section's marked; the menu's
// links, none marked. Labels and paths are fixed texts.
void site_nav_links(std::string& out, std::span<const SiteNavItem> items, std::string_view origin,
                    std::string_view current_path);
void site_menu_links(std::string& out, std::span<const SiteNavItem> items, std::string_view origin);

}  // namespace halvorix::ui
