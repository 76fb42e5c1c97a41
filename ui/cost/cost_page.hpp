#pragma once
// The cost page at /cost: what checks cost over a recent span and what
// reuse kept from being spent, four headline figures against the span
// before, the projects' budgets, and the tabs of trends, waste, the most
// costly checks and PRs, spending by repo and by day. Beside it the tables
// and the small SVG charts the cost pages draw, and the pieces the waste
// page shares.

#include <cstdint>
#include <functional>
#include <optional>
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
uint64_t merged_total(const nlohmann::json& answer);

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

}  // namespace halvorix::ui
