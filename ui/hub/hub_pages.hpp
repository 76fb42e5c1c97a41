#pragma once
// The hub's signed-in pages: the fleet of an org (its linked daemons as each
// last reported, the alarms and PRs across them, and the form that claims a
// daemon by its link code), the orgs a person is in (with the forms that make
// or join one), and the members of an org (roles, removal, invites). Each
// runs its form's operation on a POST, then reads what it shows, and ends in
// the hub's layout.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// One row of six cells per daemon report of the `fleet` answer: the daemon
// (a link to its pages), its link chip, and the counts of its repos, open
// PRs and alarms, and how long ago it reported. A report of less than 900
// seconds ago (or stamped after now) is connected.
std::vector<LedgerRow> fleet_daemon_rows(const nlohmann::json& daemons, uint64_t now);

std::string hub_fleet_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::string hub_account_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::string hub_members_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);

}  // namespace halvorix::ui
