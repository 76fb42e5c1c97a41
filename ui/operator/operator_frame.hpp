#pragma once
// The operator console's frame: the table of its pages under /operator, the
// router that draws one, and the shell every console page is drawn in (the
// operator bar with its tenant picker and "View as" links, the Developer /
// Operator switch and the account menu; the rail "The install"; the setup
// alert); and the install overview page, the console's Tenants.
//
// Owns: the console's page table. Calls: the pages' handlers. Called by the
// web server through the installed pages (web_pages.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// The operator's page context: the console's op call, who, the version, the
// live tenants (ascending), the form token, whether a tenant's sign-in rides
// along, and now.
struct OperatorCtx {
  OpCall op;
  std::string who;
  std::string version;
  std::vector<std::string> tenants;
  std::string csrf;
  bool tenant_signed_in = false;
  uint64_t now = 0;
  Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args) const;
};

using OperatorHandler = std::string (*)(const OperatorCtx&, const nlohmann::json& query);

struct OperatorPageEntry {
  std::optional<uint32_t> refresh;
  std::string_view path;
  std::string_view label;
  std::string_view title;
  OperatorHandler handler = nullptr;
};

bool is_operator_path(std::string_view path);
std::optional<std::pair<uint16_t, std::string>> operator_router(const OperatorCtx& ctx, std::string_view path,
                                                               const nlohmann::json& query);
// The shell of the console page at `path` (an entry's path); none for a path
// no entry has.
std::optional<std::string> operator_page_shell(const OperatorCtx& ctx, std::string_view path, std::string_view html);
std::string operator_bar(const OperatorCtx& ctx, const std::optional<std::string>& viewed, bool operator_mode);
std::string operator_mode_nav(bool operator_mode, std::string_view developer_href);
std::string operator_bar_end(std::string_view tenant_page_html);
std::string setup_progress_alert(const OperatorCtx& ctx);
std::string due_in_days_text(uint64_t deadline, uint64_t now);

std::string install_overview_page(const OperatorCtx& ctx, const nlohmann::json& query);
std::vector<std::string> tenant_overview_row(std::string_view tenant, const nlohmann::json& answer);

// The Queue page: every tenant's units on the shared compute, running and
// waiting for room, longest wait first (shared_queue_page.cpp).
std::string shared_queue_page(const OperatorCtx& ctx, const nlohmann::json& query);
std::vector<std::string> waiting_unit_row(std::string_view tenant, const nlohmann::json& job);
std::vector<std::string> running_unit_row(std::string_view tenant, const nlohmann::json& job);
// Greatest `elapsed` first, ties in the order given.
void elapsed_order(std::vector<std::pair<std::string, nlohmann::json>>& units);
// The text that names a unit's change in the shared queue's rows: "#{change} "
// when the change number is known, then the escaped move.
std::string queue_change_label(const nlohmann::json& unit);
// The rows of "Shares by backend": one a tenant share of each backend, in
// the backends' order then their `tenants`' order.
std::vector<std::vector<std::string>> share_rows(const nlohmann::json& backends);
// A tenant's fair share of a backend's slots: "none" when not a number,
// the whole number when within 0.05 of one (never below 0), else the
// shortest decimal that reads back as the same number.
std::string fair_slots_text(const nlohmann::json& fair_slots);

// The Cost page: what every tenant's work cost over 1, 7, 30 or 90 days,
// summed, per tenant, backend, waste class and day (install_cost_page.cpp).
std::string install_cost_page(const OperatorCtx& ctx, const nlohmann::json& query);

// The Compute page: the install's backends as every tenant's shared compute,
// this machine's pressure controller and each tenant's fair share
// (install_compute_page.cpp).
std::string install_compute_page(const OperatorCtx& ctx, const nlohmann::json& query);
std::vector<std::string> compute_backend_row(const nlohmann::json& backend, uint64_t now);
std::string compute_running_cell(const nlohmann::json& backend);
std::string compute_takes_cell(const nlohmann::json& backend);
// The reason escaped, each "halvorix-<digits>" set in code.
std::string why_html(std::string_view reason);
std::string hourly_quota_cell(const nlohmann::json& quota, uint64_t now);
// A fair share: whole within 0.05 of a whole number, else one decimal.
std::string fair_share_text(double x);

// The Releases & updates page: the engine running, the release channel, what
// is staged or refused, the last swap and every swap, and what each
// tenant's loop did around it (operator_releases_page.cpp).
std::string operator_releases_page(const OperatorCtx& ctx, const nlohmann::json& query);
std::vector<std::string> staged_release_row(const nlohmann::json& staged, const nlohmann::json& status);
std::vector<std::string> refused_release_row(const nlohmann::json& refused);
std::vector<std::string> swap_row(const nlohmann::json& swap);
std::string swap_versions_text(const nlohmann::json& swap);
std::string swap_result_chip(const nlohmann::json& swap);
// "{:.1f} s" of a number, else the dimmed dash.
std::string seconds_cell(const nlohmann::json& record, std::string_view key);
// "YYYY-MM-DD HH:MM UTC".
std::string utc_minute_text(uint64_t secs);

// The Access & certificates page: how people reach the install and what
// their browsers trust, each tenant's cloud link and the host's tokens
// (access_page.cpp).
std::string access_page(const OperatorCtx& ctx, const nlohmann::json& query);
std::vector<std::string> cloud_link_row(const OperatorCtx& ctx, std::string_view tenant,
                                        std::optional<nlohmann::json>& first_answer);
std::vector<std::string> host_token_row(const nlohmann::json& token);

// The Updates page (a body for the frame; `message` the HTML of a posted
// form's outcome, empty for none) and the outcome of its form (`do`: now,
// check or mode) (updates_page.cpp).
std::string updates_page(const OperatorCtx& ctx, std::string_view message);
std::string updates_action(const OperatorCtx& ctx, const nlohmann::json& form);

// The Incidents page: the tripwire's incidents, newest first, each open one
// with its Clear form, and the outcome of that form (incidents_page.cpp).
std::string incidents_page(const OperatorCtx& ctx, std::string_view message);
std::string incident_action(const OperatorCtx& ctx, const nlohmann::json& form);
LedgerRow incident_row(const nlohmann::json& incident, uint64_t now);
// The columns of `incident_row`'s cells.
std::vector<LedgerColumn> incident_columns();
// By `since`, greatest first; the order kept between equals.
void incidents_newer_first(std::vector<nlohmann::json>& incidents);

// A tenant's page read through "View as": without its forms, its links
// under /operator/view/{tenant}/, the operator's bar and the banner in place
// of its own bar; the tenant sign-in page of "/operator/developer"; and the
// page that refuses a browser (`tenant_path`: the tenant page it asked for,
// offered through the view; empty for none) (tenant_view.cpp).
std::string operator_view_page(const OperatorCtx& ctx, std::string_view tenant, std::string_view page_html);
std::string operator_signin_page(const OperatorCtx& ctx);
std::string operator_refusal_page(const OperatorCtx& ctx, std::string_view title, std::string_view message,
                                  std::string_view tenant_path);

}  // namespace halvorix::ui
