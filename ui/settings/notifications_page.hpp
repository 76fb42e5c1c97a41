#pragma once
// The notifications page at /settings/notifications: who is told what, and
// how. Three tabs (Channels, Rules, History); a maintainer sees and changes
// the project's channels and rules as well as their own, everyone else only
// their own. Every change is a form post back to the page, which runs one
// notification operation and shows its outcome above the tabs.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string notifications_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);

// Appends one list of channels (the project's, or the viewer's own when
// `personal`): a heading, a table with each channel's last test, and one
// add form per kind the install offers a tenant.
void notification_channel_list(std::string& page, const nlohmann::json& channels, const nlohmann::json& kinds,
                               const PageCtx& ctx, std::string_view heading, bool personal,
                               std::string_view empty_text);
// Appends one list of rules: a heading, a table of the list's rules and an
// "Add a rule" form over the list's own channels.
void notification_rule_list(std::string& page, const nlohmann::json& rules, const nlohmann::json& events,
                            const nlohmann::json& channels, const nlohmann::json& projects, std::string_view heading,
                            bool personal, std::string_view empty_text);

}  // namespace halvorix::ui
