#pragma once
// The shells every page leaves the server in: the tenant's project layout
// (top bar with the account menu, the navigation rail by role with its live
// counts, the setup and update notices), the hub's layout, the sign-in style
// page and the standalone page, all ending in one document frame with the
// optional live-refresh hook. Renderers build their body and hand it here
// with a navigation id, a title and an optional refresh interval.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// Which page is shown; ids 27 and above are the account pages. 1, 21, 23
// and 26 have no rail entry.
enum class NavId : uint8_t {
  overview = 0, projects = 1, changes = 2, queue = 3, work = 4, flow = 5, unshipped = 6, cost = 7,
  waste = 8, releases = 9, spend = 10, analysis = 11, autofix = 12, tests = 13, brain = 14, jobs = 15,
  settings = 16, workflows = 17, members = 18, secrets = 19, budget = 20, notifications = 21, setup = 22,
  updates = 23, glossary = 24, machines = 25, not_found = 26, account = 27, tokens = 28,
};

enum class HubTab : uint8_t { fleet = 0, orgs = 1, members = 2 };

using Refresh = std::optional<uint32_t>;

std::string page_head_html(std::string_view title, Refresh refresh, std::string_view body);
std::string project_page_shell(const PageCtx& ctx, NavId nav, std::string_view title, Refresh refresh,
                               std::string_view body);
std::string hub_page_shell(const PageCtx& ctx, HubTab tab, std::string_view title, Refresh refresh,
                           std::string_view body);
std::string auth_page(std::string_view version, std::string_view title, std::string_view body);
std::string standalone_page(std::string_view version, std::string_view title, std::string_view body);
// The page header; without a context it has no account menu.
// `sign_out` is where the account menu's sign-out posts; empty for the
// install's own (the console's for an admin).
std::string page_top_bar(const PageCtx* ctx, std::string_view version, std::string_view sign_out = {});
std::string daemon_path_prefix(const std::optional<FleetView>& fleet);
std::string prefix_page_links(std::string html, std::string_view prefix);
std::string setup_attention_banner(uint64_t count);
// The `red` figure of `setup_checklist`, 0 when it fails or is not a count.
uint64_t setup_red_count(const PageCtx& ctx);
// The letters of the avatar: the first character of the first two pieces of
// the name split at every character that is not a letter or a digit.
std::string avatar_letters(std::string_view name);

}  // namespace halvorix::ui
