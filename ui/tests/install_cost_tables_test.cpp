/*
 * Literal totals and JSON entries go straight into the builders of the cost tables and the span
 * tabs, and the returned cells, rows and links are compared, with no page or canned answers
 * between. Entries are summed into a `CostTotals`, totals become cells, and maps of totals become
 * rows in an order that differs by table. Expected amounts are made with `format_usd_micros`, so
 * the sums and the layout are pinned but not the money format. The tests share no state and can
 * run in any order.
 */
#include "ui/operator/install_cost_tables.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/cost/cost_page.hpp"
#include "ui/cost/span_tabs.hpp"

namespace halvorix::ui::install_cost_tables_test {
namespace {

using json = nlohmann::json;

TEST(InstallCostTables, EntriesAddUpAndBecomeCells) {
  CostTotals t;
  // Runs, hits and agent attempts add up in the first total: 2 + 3 + 1 = 6. A number given as
  // text, a negative one and a fraction count as 0 instead of being converted.
  add_cost_entry(t, json{{"runs", 2}, {"hits", 3}, {"agent_attempts", 1}, {"minutes", "5"}, {"cost_actual", -4},
                         {"cost_reference", 2.5}});
  EXPECT_EQ(t, (CostTotals{6, 0, 0, 0}));
  // The last cell is the sum of the two amounts, 1,500,000 + 250,000 = 1,750,000 micros.
  const std::vector<std::string> cells = cost_figure_cells(CostTotals{1, 2, 1'500'000, 250'000});
  EXPECT_EQ(cells, (std::vector<std::string>{"1", "2", html_escape(format_usd_micros(1'500'000)),
                                             html_escape(format_usd_micros(250'000)),
                                             "<b>" + html_escape(format_usd_micros(1'750'000)) + "</b>"}));
  // Words are matched exactly. A capital letter or a trailing space makes the word unknown, and an
  // unknown word is shown as it is.
  for (const auto& [word, text] : std::vector<std::pair<std::string, std::string>>{
           {"infra", "The backend failed, not the code"},
           {"over_scoped", "Its affected set says it was not needed"},
           {"Infra", "Infra"},
           {"timeout", "timeout"},
           {"infra ", "infra "}})
    EXPECT_EQ(waste_why_text(word), text);
}

TEST(InstallCostTables, RowsComeInTheirOrders) {
  // Rows go by the sum of both amounts, largest first: 10, 5, 5, 0. So `infra` comes last despite
  // having the most runs.
  const std::map<std::string, CostTotals> waste{
      {"flake", {1, 1, 10, 0}}, {"Zeta", {1, 1, 5, 0}}, {"alpha", {1, 1, 0, 5}}, {"infra", {2, 3, 0, 0}}};
  const std::vector<LedgerRow> rows = waste_rows(waste);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "A confirmed flake&#39;s re-run");
  EXPECT_EQ(rows[1][0], "Zeta");  // equal totals: byte order, a capital first
  EXPECT_EQ(rows[2][0], "alpha");
  EXPECT_EQ(rows[3], (LedgerRow{"The backend failed, not the code", "2", "3",
                                "<b>" + html_escape(format_usd_micros(0)) + "</b>"}));

  // The totals tie at 7, and the rows come in key order. `zz<` has no entry in the name map, so
  // its escaped id stands in as the title, without the code beside it.
  const std::map<BackendCostKey, CostTotals> backends{{{"p1", "install", "small"}, {1, 1, 7, 0}},
                                                      {{"zz<", "tenant", ""}, {1, 1, 7, 0}}};
  const std::vector<LedgerRow> b = backend_cost_rows(backends, {{"p1", "Pool"}});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0][0], "<b>Pool</b> <code class=dim>p1</code>");
  EXPECT_EQ(b[1][0], "<b>zz&lt;</b>");
  EXPECT_EQ(b[0].size(), 8u);

  // Days run newest first, the reverse of the map's order, and a day whose figures are all zero
  // gets no row.
  const std::map<std::string, CostTotals> days{
      {"2026-12-01", {1, 0, 0, 0}}, {"2026-12-02", {0, 4, 0, 0}}, {"2026-12-03", {0, 0, 0, 0}}};
  const std::vector<LedgerRow> d = day_cost_rows(days);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0][0], "2026-12-02");  // minutes but no runs: shown
  EXPECT_EQ(d[1][0], "2026-12-01");
}

TEST(SpanTabs, EachStripMarksItsCurrentSpan) {
  EXPECT_EQ(cost_window_tabs(30),
            "<a class=\"car\" href=\"/operator/cost?days=1\">1 day</a>"
            "<a class=\"car\" href=\"/operator/cost?days=7\">7 days</a>"
            "<a class=\"car front\" href=\"/operator/cost?days=30\">30 days</a>"
            "<a class=\"car\" href=\"/operator/cost?days=90\">90 days</a>");
  // 5 is not one of the offered spans, so no tab is marked as current.
  EXPECT_EQ(spend_days_tabs({1, 90}, 5), "<a class=\"car\" href=\"/spend?days=1\">1 day</a>"
                                         "<a class=\"car\" href=\"/spend?days=90\">90 days</a>");
  // The compare flag has to survive a change of span, so it is carried in each link.
  EXPECT_EQ(analysis_days_tabs({1, 7}, 7, true),
            "<a class=\"car\" href=\"/analysis?days=1&amp;compare=1\">1 day</a>"
            "<a class=\"car front\" href=\"/analysis?days=7&amp;compare=1\">7 days</a>");
  // Unlike the strips above, this one also sets `aria-current` on the current tab.
  const std::string cost = days_tab_links({1, 7}, 7, "/cost", "", "");
  EXPECT_EQ(cost, "<a class=\"car\" href=\"" + days_tab_url("/cost", 1, "", "") + "\">1 day</a>" +
                      "<a class=\"car front\" href=\"" + days_tab_url("/cost", 7, "", "") +
                      "\" aria-current=page>7 days</a>");
}

TEST(SpanTabs, WasteSeriesHaveOneValuePerDay) {
  // The second day has no waste and the third gives idle as text; both count as 0. Each series
  // therefore keeps three values, so that a position stands for the same day in each of them.
  const std::vector<json> days{json{{"waste", {{"idle", 3}, {"flake", 1}}}}, json::object(),
                               json{{"waste", {{"idle", "4"}, {"flake", 2}}}}};
  const auto series = waste_series_by_kind({"idle", "flake"}, days);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].first, waste_kind_label("idle"));
  EXPECT_EQ(series[0].second, (std::vector<uint64_t>{3, 0, 0}));
  EXPECT_EQ(series[1].second, (std::vector<uint64_t>{1, 0, 2}));
}

}  // namespace
}  // namespace halvorix::ui::install_cost_tables_test
