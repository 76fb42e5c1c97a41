#pragma once
// Row builders, list orders and filters that pages of several kinds call
// over the JSON answers of their operations: token rows, the flow chart's
// points, the running checks, chips and anchors of the change pages, the
// claim tabs of the work page, cost rows, and the small lists of the front,
// work and unshipped pages. Each keeps the order of its input and no state.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// ---- tokens, flow, backends, claims, costs -------------------------------------------------------
std::vector<LedgerRow> token_rows(const std::vector<nlohmann::json>& tokens, uint64_t now);
std::vector<std::optional<double>> flow_spark_points(const std::vector<nlohmann::json>& windows,
                                                     std::string_view measure);
bool backend_name_less(const nlohmann::json& a, const nlohmann::json& b);
// Tabs: 0 yours, 1 stale, 2 held, 3 nobody holds it, 4 and above all.
bool claim_filter(const std::set<std::pair<std::string, std::string>>* mine, const nlohmann::json& item, unsigned tab);

// ---- claims of work items ----------------------------------------------------------------------
// The holder of a work entry: its `holder` text, else its `claimed_by` text.
std::optional<std::string> claim_holder(const nlohmann::json& entry);
// Seconds since the holder was last heard: the entry's `heard_secs`, else
// from the later of the holder's last call (`agents`) and the claim's
// `claimed_at`; none without a holder or either time.
std::optional<uint64_t> claim_heard_age(const nlohmann::json& entry, const nlohmann::json& agents, uint64_t now);
// Why nobody holds the entry (not escaped).
std::string claim_why_text(const nlohmann::json& entry);
// Selections over work items and other answers, each in input order: the
// items whose holder is `name` (exact texts); the items with neither a text
// `holder` nor a text `claimed_by`; the elements whose `check` is a text.
std::vector<const nlohmann::json*> claims_of(std::span<const nlohmann::json* const> work, std::string_view name);
std::vector<const nlohmann::json*> unclaimed_items(std::span<const nlohmann::json* const> work);
std::vector<const nlohmann::json*> items_with_check(std::span<const nlohmann::json* const> list);
// The lead cell of a change: its PR number, the link to its move page, its
// repo dimmed and its project chip.
std::string change_cell(const nlohmann::json& entry);

struct CostRow {
  std::string key;
  uint64_t runs = 0, hits = 0, minutes = 0, cost_actual = 0, cost_reference = 0;
};
void add_cost_row(std::vector<CostRow>& rows, std::string_view key, const nlohmann::json& element);

// ---- running checks and the change pages' small pieces ---------------------------------------------
std::vector<LedgerRow> running_job_row(const nlohmann::json& jobs);
std::vector<LedgerRow> move_running_check_row(const nlohmann::json& jobs, std::string_view repo, std::string_view branch);
std::string target_red_chip(std::string_view repo, std::string_view target);
// "#N " for the move's change number, a link to its forge page when its
// `url` is an http or https address; of class `pr` when `classed`. Empty
// without a number.
// A change's title as the forge gave it, escaped, on a line of its own;
// empty without one.
std::string change_title_html(const nlohmann::json& move);
// A change named in a cell: its number and its branch pair linked to its page.
std::string change_name_html(const nlohmann::json& move);
std::string pr_number_html(const nlohmann::json& move, bool classed);
std::string first_error_slug(std::string_view check);
std::vector<std::string> channel_checkbox(const nlohmann::json& channels, bool personal);
std::vector<const nlohmann::json*> uncleared_alarms(const nlohmann::json& alarms);
std::vector<std::string_view> red_row_titles(const nlohmann::json& rows);
std::vector<std::pair<std::string_view, const nlohmann::json*>> alarms_by_daemon(const nlohmann::json& alarms);

// ---- the front, work and unshipped pages' lists -------------------------------------------------------
// The greater count first, equal counts by name.
void name_tally_order(std::vector<std::pair<std::string, uint64_t>>& tallies);
std::vector<std::string_view> check_names(const nlohmann::json& items);
// "{repo} {from}" of each, not escaped.
std::vector<std::string> move_key_texts(const std::vector<const nlohmann::json*>& entries);
uint64_t oldest_age_secs(const std::vector<const nlohmann::json*>& entries, uint64_t now, uint64_t start);
LedgerRow unshipped_row(const nlohmann::json& item);
// A stage's `stage` and `label`, as they are (the page escapes them).
std::pair<std::string, std::string> unshipped_stage_label(const nlohmann::json& stage);
// A release line's name, escaped, and its p50 and p90 from built to live ("—"
// for a time that is not a count).
LedgerRow unshipped_line_row(const nlohmann::json& line);

// ---- the settings, hub, sign-in and backends pages' rows ------------------------------------------
// The `name` of each account (the empty text for one without).
std::vector<std::string> account_names(const nlohmann::json& accounts);
// The repos of a form field: split at commas and blanks, trimmed, empty
// pieces dropped.
std::vector<std::string> split_repo_list(std::string_view text);
LedgerRow hub_org_row(const nlohmann::json& org);
LedgerRow hub_member_row(const nlohmann::json& member);
// The four roles of a hub org, weakest first; the current one selected.
std::string role_options(std::string_view current);
std::string oauth_sign_in_buttons(const std::vector<std::string>& providers);
// One row of "Capacity by region": a backend entry of the `capacity`
// answer and one of its `capacity_detail` regions.
LedgerRow capacity_region_row(const nlohmann::json& entry, const nlohmann::json& region);

}  // namespace halvorix::ui
