#pragma once
// The console's Health page, "/operator/health" (and "/operator"): the
// install as a whole over every tenant it serves: its own alarms, each
// tenant's loop, the tripwire's incidents, webhooks, the forge's request
// budget, shared services and heals. Read-only: no link, no form; a failed
// operation reads as an empty answer and the page is drawn all the same.
//
// Calls: host_alarms, incidents, and health once per tenant. Called by the
// operator router through the console's page table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// One tenant and its `health` answer (null when the call failed).
struct TenantHealth {
  std::string tenant;
  nlohmann::json health;
};

std::string install_health_page(const OperatorCtx& ctx, const nlohmann::json& query);

// The answer when the call succeeded with an array, else nothing.
std::vector<nlohmann::json> op_answer_list(const Result<nlohmann::json>& answer);
std::vector<TenantHealth> collect_tenant_health(const OperatorCtx& ctx);
// The incidents whose `cleared` is absent or null, in their order.
std::vector<nlohmann::json> open_incidents(const std::vector<nlohmann::json>& incidents);
// "<b>{tenant}</b>: {parts}" for a tenant whose `pause` is an object.
std::optional<std::string> tenant_pause_text(const TenantHealth& health);

// Loops and the install's alarms.
LedgerRow loop_row(const TenantHealth& health, uint64_t now);
std::map<std::string, std::vector<nlohmann::json>> group_alarms_by_name(const std::vector<nlohmann::json>& alarms);
LedgerRow alarm_group_row(std::string_view name, const std::vector<nlohmann::json>& records,
                          const std::vector<nlohmann::json>& open, uint64_t now);

// Webhooks and services: the rows of every tenant, in tenant order.
std::vector<LedgerRow> webhook_rows(const std::vector<TenantHealth>& healths, uint64_t now);
std::vector<LedgerRow> service_rows(const std::vector<TenantHealth>& healths, uint64_t now);

// The forge budget: the figure's text and the panel after the Webhooks
// panel; the heals panel at the page's end.
// The figure "Forge budget": "{remaining} of {limit}" of the pool with the
// smallest share left (the first of equals), "unknown" with none.
std::string lowest_budget_left(const std::vector<TenantHealth>& healths);
// The index, in pool order, of the first pool whose `remaining` and `limit`
// are both counts.
std::optional<size_t> first_budget_pool(const std::vector<TenantHealth>& healths);
// A forge key's `kind` when the key is JSON holding one as a text; else the key.
std::string forge_label(std::string_view key);
std::string forge_budget_panel(const std::vector<TenantHealth>& healths, uint64_t now);

// One recent heal of one tenant.
struct RecentHeal {
  std::string tenant;
  nlohmann::json heal;
};
// "<code>{kind}</code> {total}" per kind, in kind order.
std::vector<std::string> heal_count_items(const std::map<std::string, uint64_t>& totals);
// The tenant's `recent_heals`, when a list, appended in list order.
void collect_recent_heals(const TenantHealth& health, std::vector<RecentHeal>& out);
// By `at`, greatest first; no count `at` counts as 0.
bool heal_newer_first(const RecentHeal& a, const RecentHeal& b);
LedgerRow recent_heal_row(const RecentHeal& heal, uint64_t now);
std::string heals_panel(const std::vector<TenantHealth>& healths, uint64_t now);

}  // namespace halvorix::ui
