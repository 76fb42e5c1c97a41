// The cost page: its span and tabs, the headline figures against the span
// before, the budget lines, the tables and the small charts.

#include <gtest/gtest.h>

#include "ui/cost/cost_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// One full costs answer over seven days. The tests vary the record count and the first day, and
// the figures below are worked out from the totals given here.
json answer(uint64_t records, std::string from) {
  json points = json::array();
  // Every day costs the same and has 12 of 260 minutes wasted, but only the first three have a
  // merged change, so the span has 3 merged in all.
  for (int i = 0; i < 7; ++i)
    points.push_back({{"at", "2026-12-0" + std::to_string(i + 1)}, {"cost", 1'000'000}, {"minutes", 260}, {"merged", i < 3 ? 1 : 0},
                      {"hits", 2}, {"misses", 2}, {"waste", {{"flake", 8}, {"infra", 4}}}});
  return json{{"from", from},
              {"to", "2026-12-07"},
              {"reference", "reference"},
              {"prices", {{"effective", "2026-10-12"}}},
              {"totals", {{"cost", 10'000'000}, {"cost_actual", 4'000'000}, {"cost_reference", 6'000'000},
                          {"minutes", 1820}, {"waste_minutes", 84}, {"records", records}, {"agent_attempts", 1}}},
              {"per_change", {{"changes", 4}, {"mean", 2'500'000}, {"median", 2'000'000}, {"p90", 4'000'000}}},
              {"cache", {{"hits", 14}, {"misses", 14}, {"hit_rate_permille", 500}, {"saved_minutes", 30}, {"saved_cost", 5}}},
              {"waste", {{{"class", "flake"}, {"minutes", 52}, {"runs", 3}, {"cost", 7}}, {{"class", "infra"}, {"minutes", 32}}}},
              {"by_day", {{{"day", "2026-12-07"}, {"runs", 1}, {"cost", 5}}, {{"day", "2026-12-06"}},
                          {{"day", "2026-12-05"}, {"runs", 1}, {"cost", 10}}, {{"day", "2026-12-04"}}, {{"day", "2026-12-03"}}}},
              {"by_backend", {{{"backend", "ci-1"}, {"owner", "tenant"}, {"size", "large"}, {"runs", 1}, {"cost_actual", 5}},
                              {{"backend", "ci-1"}, {"owner", "tenant"}, {"size", "large"}, {"runs", 2}, {"cost_actual", 5}},
                              {{"backend", "HALVORIX-pool"}, {"owner", "tenant"}, {"size", "small"}}}},
              {"saved", {{"by_repo", {{{"repo", "a/web"}, {"spend", 21'000'000}, {"minutes", 70}}}}}},
              {"series", {{"step", "day"}, {"points", points}}}};
}

TEST(CostPage, SpanAndTabWords) {
  // A span that is not offered falls back to 7, as 14 does, and so does text that is not a number.
  // The number 30 falls back too, since the parameter has to be a string, while "+30" is read as
  // 30.
  const std::pair<json, uint64_t> cases[] = {{json{{"days", "abc"}}, 7}, {json{{"days", "0"}}, 7}, {json{{"days", "14"}}, 7},
                                             {json{{"days", "+30"}}, 30}, {json{{"days", "-7"}}, 7}, {json::object(), 7},
                                             {json{{"days", 30}}, 7},      {json{{"days", "90"}}, 90}};
  for (const auto& [q, days] : cases) EXPECT_EQ(cost_days_param(q), days) << q.dump();
  EXPECT_EQ(days_tab_url("/cost", 30, "repos", "project=web"), "/cost?days=30&amp;tab=repos&amp;project=web");
  // Per mille with one decimal: the last digit goes after the point, and values above 1000 are not
  // capped.
  EXPECT_EQ(permille_text(1234), "123.4%");
  EXPECT_EQ(permille_text(5), "0.5%");
  EXPECT_EQ(group_thousands(1'234'567), "1,234,567");
  EXPECT_EQ(group_thousands(999), "999");
}

TEST(CostPage, FiguresCompareWithTheSpanBefore) {
  Canned c;
  // The fixture has one answer for costs, so the request that reaches further back gets the same
  // 10 records as the first.
  c.answers["costs"] = answer(10, "2026-12-01");
  c.answers["projects"] = json::array({{{"name", "web"}, {"title", "Web <app>"}, {"repos", {"a/web"}},
                                        {"budget", {{"dollars", 2.5}}}}});
  // The doubled answer has no more records: no comparison at all.
  const std::string alone = cost_page(c.ctx(), json::object());
  EXPECT_TRUE(has(alone, "Cost per merged PR · 7 d"));
  // The 10'000'000 spent over the 3 merged changes of the series is $3.33. The mean in per_change,
  // $2.50, is not what the headline uses.
  EXPECT_TRUE(has(alone, "$3.33"));
  EXPECT_FALSE(has(alone, "<br><span class="));
  // The project's repo spent $21.00 in 7 days, or $3.00 a day, and 3.00 / 2.50 is 120%. The title
  // is escaped.
  EXPECT_TRUE(has(alone, "Budget for <b>Web &lt;app&gt;</b>: $2.50 a day, spent $3.00 a day on average over 7 d "
                         "<span class=err>(120%, over budget)</span>"));
  EXPECT_TRUE(has(alone, "Spending: $1.43 a day on average."));
  // 84 wasted minutes over 7 days is 12 a day, and 1820 is 260 a day: 12 / 260 is 4.6%. Flaky
  // re-runs are 52 of the 84 minutes, 62%.
  EXPECT_TRUE(has(alone, "12 min a day, 4.6% of 260 min of checks a day; mostly flaky re-run (62%)"));
  EXPECT_TRUE(has(alone, "<svg class=\"spark narrow\""));

  PreviousWindow p{json::object(), 7};
  // From a previous value of 0 no percentage can be worked out, so the text says "from none". The
  // last argument says whether a rise is good, and it switches the colour but not the arrow.
  EXPECT_EQ(money_change_text(p, 5, 0, false), "<span class=err>▲ up</span> from none the 7 days before");
  EXPECT_EQ(money_change_text(p, 5, 0, true), "<span class=ok>▲ up</span> from none the 7 days before");
  p.days = 1;
  // The change is relative to the earlier value: 50 on 100 is 50%, while 50 off 150, in the next
  // check, is 33%. A span of one day is worded as "the day before".
  EXPECT_EQ(money_change_text(p, 150, 100, false), "<span class=err>▲ up</span> 50% on the day before");
  EXPECT_EQ(money_change_text(p, 100, 150, false), "<span class=ok>▼ down</span> 33% on the day before");
  p.days = 7;
  // Rates are compared by difference and not by ratio: 125 less 100 per mille is 2.5 points.
  EXPECT_EQ(points_change_text(p, 125, 100, false), "<span class=err>▲ up</span> 2.5 points on the 7 days before");
}

TEST(CostPage, TabsAndTables) {
  Canned c;
  c.answers["costs"] = answer(10, "2026-12-01");
  c.answers["projects"] = json::array();
  const std::string days = cost_page(c.ctx(), json{{"tab", "days"}});
  // The earliest day with runs is 2026-12-05. An empty day after it had no runs, while the empty
  // days before it lie ahead of the first record. Each kind is folded into one line.
  EXPECT_TRUE(has(days, "1 day with no runs · 2026-12-06"));
  EXPECT_TRUE(has(days, "2 days with no data, before the first record · 2026-12-03 to 2026-12-04"));
  EXPECT_TRUE(has(cost_page(c.ctx(), json::object()), "No budget set."));
  const std::string summary = cost_page(c.ctx(), json{{"tab", "summary"}});
  // Two records share backend, owner and size, so they make one row.
  EXPECT_EQ(page_fixture::count_of_text(summary, "<b>ci-1</b> <span class=dim>large</span>"), 1u);  // merged
  EXPECT_TRUE(has(summary, "Halvorix compute"));
  EXPECT_TRUE(has(summary, "Waste in detail"));
  // Tab names are matched by exact case, and an unknown one shows the trends.
  const std::string wrong = cost_page(c.ctx(), json{{"tab", "Summary"}});
  EXPECT_TRUE(has(wrong, "Trends · 7 d, by day"));
  // The answer for costs is still set, so this also shows that a failure takes precedence over it
  // in the fixture.
  c.failures["costs"] = "no <ledger>";
  EXPECT_TRUE(has(cost_page(c.ctx(), json::object()), "<p class=err>no &lt;ledger&gt;</p>"));
  EXPECT_EQ(waste_kind_explained("mystery"), (std::pair<std::string, std::string>{"mystery", ""}));
}

TEST(CostPage, TheMostCostlyComeFirstWhateverTheAnswersOrder) {
  json checks = json::array();
  // Costs rise with the index: c10 costs 1 and c21 costs 111. The answer is thus in the reverse of
  // the expected order, and a table that kept it would fail.
  for (int i = 0; i < 12; ++i)
    checks.push_back({{"repo", "a/web"}, {"check", "c" + std::to_string(10 + i)}, {"cost", i == 0 ? 1 : 100 + i}});
  const std::string html = most_costly_table(json{{"by_check", checks}}, "by_check", ProjectScope{});
  EXPECT_LT(html.find("c21 "), html.find("c20 "));
  EXPECT_FALSE(has(html, "c10 "));  // the cheapest of twelve is not among the ten
}

TEST(CostPage, Charts) {
  // Four values across a width of 120 stand at 0, 40, 80 and 120. Zero lies at 27.0 and the
  // greatest value, 9, at 1.0, so 5 comes to 27 - 26 * 5 / 9 = 12.6.
  const Series gaps{5.0, std::nullopt, 7.0, 9.0};
  const std::string spark = spark_chart("days", gaps, "t");
  // The 5 stands alone before the gap, so it is drawn as a short dash. The line starts again at
  // 80.
  EXPECT_TRUE(has(spark, "points=\"0.0,12.6 1.5,12.6\"")) << spark;
  EXPECT_TRUE(has(spark, "points=\"80.0,6.8 120.0,1.0\"")) << spark;
  // Two values are too few for a line, and three are enough, as the next check shows.
  EXPECT_EQ(spark_chart("days", Series{1.0, 2.0}, "t"), "<span class=dim>not enough days yet</span>");
  // With all values zero there is no greatest value to divide by, and the line has to lie flat on
  // the base.
  EXPECT_TRUE(has(spark_chart("days", Series{0.0, 0.0, 0.0}, "t"), "0.0,27.0 60.0,27.0 120.0,27.0"));
  // Seven layers, five of them with no values, which must be read as zeros. Colours end at c5, so
  // the sixth and seventh layers share it.
  const std::string stacked = stacked_area_chart({{"a", {0, 0}}, {"b", {0, 0}}, {"c", {}}, {"d", {}}, {"e", {}}, {"f", {}}, {"g", {}}},
                                                 {"x", "y"}, "t");
  EXPECT_TRUE(has(stacked, "0.0,159.0"));
  EXPECT_EQ(page_fixture::count_of_text(stacked, "class=\"area c5\""), 2u);
}

}  // namespace
}  // namespace halvorix::ui
