#pragma once
// The cost page at /cost: what checks cost over a recent span and what
// reuse kept from being spent, four headline figures against the span
// before, the projects' budgets, and the tabs of trends, waste, the most
// costly checks and PRs, spending by repo and by day. Beside it the tables
// and the small SVG charts the cost pages draw, and the pieces the waste
// page shares.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

// The doubled answer and the page's span, when it says more than the page's.
struct PreviousWindow {
  nlohmann::json answer;
  uint64_t days = 7;
};

std::string cost_page(const PageCtx& ctx, const nlohmann::json& query);
// The waste page at /waste: the machine time that went to work that did
// not need doing, and what was kept from being spent, by source.
std::string waste_page(const PageCtx& ctx, const nlohmann::json& query);
std::vector<LedgerRow> savings_by_source_rows(const nlohmann::json& answer);
// The spend page at /spend: usage rolled up by repo, owner and size, and
// each repo's forge API left.
std::string spend_page(const PageCtx& ctx, const nlohmann::json& query);
// 1, 7, 30 or 90 from `days`; 7 for anything else.
uint64_t cost_days_param(const nlohmann::json& query);
std::string days_tab_url(std::string_view path, uint64_t days, std::string_view tab, std::string_view project_part);
std::string cost_page_head(std::string_view title, std::string_view lead_html, std::string_view path, uint64_t days,
                           std::string_view tab, std::string_view project_part);
std::optional<PreviousWindow> previous_window_costs(const PageCtx& ctx, const nlohmann::json& answer, uint64_t days);
nlohmann::json previous_totals(const PreviousWindow& previous, const nlohmann::json& answer);
nlohmann::json previous_cache(const PreviousWindow& previous, const nlohmann::json& answer);
std::string money_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before, bool up_is_good);
std::string points_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before, bool up_is_good);
std::string budget_panel(const PageCtx& ctx, const nlohmann::json& answer, uint64_t days);
// "{}.{}%" of thousandths.
std::string permille_text(uint64_t permille);

// ---- trends ------------------------------------------------------------------

std::string cost_trends(const nlohmann::json& answer, const std::optional<PreviousWindow>& previous, uint64_t days);
std::string group_thousands(uint64_t n);
// The sum of the points' `merged`; none when `series`.`points` is not a list.
std::optional<uint64_t> merged_total(const nlohmann::json& answer);
// "level with …", "up from none …" or "up|down N% on …", for the sentences.
std::string plain_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before);
// A kind's minutes in the span before: the doubled answer's less the page's.
uint64_t previous_kind_minutes(const PreviousWindow& previous, const nlohmann::json& answer, std::string_view kind);

// ---- tables ------------------------------------------------------------------

std::string most_costly_table(const nlohmann::json& answer, std::string_view key, const ProjectScope& scope);
std::string where_it_ran_table(const nlohmann::json& answer);
std::string cost_by_day_table(const nlohmann::json& answer);
std::string repo_spend_table(const nlohmann::json& answer, const ProjectScope& scope);
std::string waste_by_kind_table(const nlohmann::json& answer);
std::string waste_kind_label(std::string_view kind);
std::pair<std::string, std::string> waste_kind_explained(std::string_view kind);
// What a repo of the savings spent: its `spend` (`spent` read as well).
std::optional<uint64_t> repo_spent(const nlohmann::json& entry);
std::vector<nlohmann::json> rows_in_scope(const nlohmann::json& list, const ProjectScope& scope);
LedgerRow most_costly_row(const nlohmann::json& entry, std::string_view key);
// "<li>{}</li>" of a text value into the buffer; nothing for any other value.
void list_item_html(std::string& buffer, const nlohmann::json& value);
// (repo, move) to the entry's `cost` when it is a count, a later entry winning.
void change_costs(std::map<std::pair<std::string, std::string>, uint64_t>& costs, const nlohmann::json& entry);

// ---- charts ------------------------------------------------------------------

using Series = std::vector<std::optional<double>>;
using PointValue = std::function<uint64_t(const nlohmann::json&)>;
Series series_values(const nlohmann::json& points, const PointValue& numerator, const PointValue* denominator);
std::string spark_chart(std::string_view unit, const Series& values, std::string_view title);
std::string polyline_points(const Series& values, std::string_view cls, double max, double width, double height);
std::string chart_box(std::string_view title, std::string_view body, std::string_view top, std::string_view first,
                      std::string_view last);
std::string stacked_area_chart(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& series,
                               const std::vector<std::string>& labels, std::string_view title);
std::string line_chart(const Series& values, const std::vector<std::string>& labels, std::string_view title);

// ---- pieces of the cost, waste, spend, analysis and workflows pages ----------

// The span links of the cost and waste pages, the current one in front and
// marked aria-current=page.
std::string cost_span_links(std::string_view path, const std::vector<uint64_t>& spans, uint64_t current,
                            std::string_view tab, std::string_view extra);
struct CostTab {
  std::string key, label;
};
std::string cost_tab_links(const std::vector<CostTab>& tabs, uint64_t span, std::string_view current,
                           std::string_view extra);
LedgerRow repo_spend_row(const nlohmann::json& item);
// One row of "Cost by where it ran", gathered from `by_backend` entries.
struct WhereGroup {
  std::string where, whose;  // HTML
  uint64_t runs = 0, reused = 0, minutes = 0, cost_actual = 0, cost_reference = 0;
};
LedgerRow where_group_row(const WhereGroup& group);
// Stable orders: spent largest first (no spend last); day newest first;
// charged plus reference largest first, then minutes.
void spent_order(std::vector<nlohmann::json>& items);
void day_order(std::vector<nlohmann::json>& items);
void where_group_order(std::vector<WhereGroup>& groups);
// Items by `repo`, the last of a name kept.
std::map<std::string, nlohmann::json, std::less<>> repo_index(std::span<const nlohmann::json> items);
std::vector<uint64_t> waste_series_values(const std::vector<nlohmann::json>& days, std::string_view kind);

std::string spend_span_links(const std::vector<uint64_t>& spans, uint64_t current);
std::string analysis_span_links(const std::vector<uint64_t>& spans, uint64_t current, bool compare);
// A bar and "P%" of the share of the forge budget left under `kind`.
std::string budget_left_cell(const nlohmann::json& entry, std::string_view kind);
// The field's seconds as a short time, else the dim "not measured".
std::string measured_time_cell(const nlohmann::json& entry, std::string_view field);
std::vector<std::string> workflow_branch_links(std::string_view repo, const std::vector<std::string>& branches);

// ---- figures behind the cost and spend charts ---------------------------------

struct SeriesPoints {
  std::vector<nlohmann::json> points;  // from the first with activity on
  std::string unit;                    // "hours" or "days"
};
SeriesPoints series_points(const nlohmann::json& answer);
bool point_has_activity(const nlohmann::json& point);
std::vector<std::string> point_dates(const std::vector<nlohmann::json>& points);
std::vector<std::optional<uint64_t>> waste_per_mille(const std::vector<nlohmann::json>& points, std::string_view kind);
std::vector<std::optional<uint64_t>> hit_rate_per_mille(const std::vector<nlohmann::json>& points);
uint64_t totals_hit_rate_per_mille(const nlohmann::json& totals);
// The wide money line: c0 on 600 x 160, its top of the scale in dollars.
std::string money_spark(const Series& amounts, const std::vector<std::string>& labels, std::string_view title);
// Draws one run of a line into `svg` and empties the run.
void spark_line_run(std::vector<std::pair<double, double>>& run, double width, std::string_view cls, std::string& svg);
uint64_t spend_bar_scale(const nlohmann::json& rows);
LedgerRow waste_kind_row(const nlohmann::json& entry);

// ---- small lists of the cost, brain and releases pages -------------------------

std::string thousands_text(uint64_t n);
// The legend of the stacked waste chart: a swatch of c{min(i, 5)}, the
// kind's label and its minutes, per (kind, minutes) from position `start`.
std::string waste_legend_items(const std::vector<std::pair<std::string, uint64_t>>& kinds, size_t start);
// The text elements of an array as list items; nothing for anything else.
std::string string_list_items(const nlohmann::json& notes);

}  // namespace halvorix::ui
