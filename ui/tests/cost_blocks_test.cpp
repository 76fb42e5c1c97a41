// The pieces the cost, spend, analysis, workflows, backends and jobs pages
// are built from: span and tab links, rows and their orders, cells, the
// figures behind the charts, the unshipped rows and the small job forms.

#include <gtest/gtest.h>

#include "ui/cost/cost_page.hpp"
#include "ui/jobs/job_blocks.hpp"
#include "ui/jobs/jobs_page.hpp"
#include "ui/later/release_rows.hpp"
#include "ui/rows.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/row_makers.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::has;
using page_fixture::json;

// Turns a JSON array into the vector that several helpers take. A value that is not an array makes
// get() throw, which fails the test.
std::vector<json> list(const json& a) { return a.get<std::vector<json>>(); }

TEST(CostPieces, SpanAndTabLinks) {
  // The last argument is a piece of query string that is already encoded: w%20b goes in as it is,
  // and encoding it again would give w%2520b. The span equal to the chosen one, 7, is marked as
  // current.
  const std::string spans = cost_span_links("/cost", {1, 7, 30}, 7, "", "project=w%20b");
  EXPECT_EQ(spans,
            "<a class=\"car\" href=\"/cost?days=1&amp;project=w%20b\">1 day</a>"
            "<a class=\"car front\" href=\"/cost?days=7&amp;project=w%20b\" aria-current=page>7 days</a>"
            "<a class=\"car\" href=\"/cost?days=30&amp;project=w%20b\">30 days</a>");
  // The singular is for exactly 1, so a span of 0 reads "0 days".
  EXPECT_TRUE(has(cost_span_links("/waste", {0}, 7, "", ""), ">0 days</a>"));
  // A tab with an empty id is the default one, and its link leaves out the tab parameter
  // altogether.
  const std::string tabs = cost_tab_links({{"", "Trends"}, {"repos", "By repo"}}, 30, "repos", "");
  EXPECT_EQ(tabs,
            "<a class=\"car\" href=\"/cost?days=30\">Trends</a>"
            "<a class=\"car front\" href=\"/cost?days=30&amp;tab=repos\" aria-current=page>By repo</a>");
  // These links mark the chosen span by class alone, without the aria-current that the cost page's
  // links carry.
  EXPECT_EQ(spend_span_links({1, 7}, 1),
            "<a class=\"car front\" href=\"/spend?days=1\">1 day</a><a class=\"car\" href=\"/spend?days=7\">7 days</a>");
  // The flag adds compare=1, so the comparison stays on when the reader changes the span.
  EXPECT_EQ(analysis_span_links({30}, 7, true), "<a class=\"car\" href=\"/analysis?days=30&amp;compare=1\">30 days</a>");
}

TEST(CostPieces, RowsOrdersAndIndex) {
  // Counts and amounts missing from the record read as zero, and the repo name is escaped.
  EXPECT_EQ(repo_spend_row(json{{"repo", "a/<b>"}, {"runs", 3}, {"spent", 1'500'000}}),
            (LedgerRow{"a/&lt;b&gt;", "3", "0", "0", "0", "$1.50", "$0.00"}));
  // The first field is ready-made HTML and goes in unescaped, unlike the repo name above. Whoever
  // fills a WhereGroup has to escape names before putting them there.
  EXPECT_EQ(where_group_row({"<b>ci</b>", "Yours", 2, 1, 9, 2'000'000, 0}),
            (LedgerRow{"<b>ci</b>", "Yours", "2", "1", "9", "$2.00", "$0.00"}));

  auto repos = list(json::array({{{"repo", "none"}}, {{"repo", "a"}, {"spent", 5}}, {{"repo", "zero"}, {"spent", 0}},
                                 {{"repo", "b"}, {"spent", 5}}, {{"repo", "big"}, {"spent", 9}}}));
  // The greatest spend comes first. The tie at 5 leaves a before b, and a spend of 0 still ranks
  // ahead of a repo with no figure, though "none" stood first in the input.
  spent_order(repos);
  std::vector<std::string> names;
  for (const auto& r : repos) names.push_back(r["repo"]);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "a", "b", "zero", "none"}));

  auto days = list(json::array({{{"day", "2026-01-09"}}, {{"day", "2026-01-10"}}}));
  // The newest day comes first. Days written as year, month and day sort correctly as plain text.
  day_order(days);
  EXPECT_EQ(days[0]["day"], "2026-01-10");

  // Groups go by the sum of their last two amounts, then by the fifth field, greater first in
  // both. The sums are a 2, b 2, c 3 and d 3. So c (5) comes before d (1), and then b (9) before a
  // (5).
  std::vector<WhereGroup> groups{{"a", "", 0, 0, 5, 1, 1}, {"b", "", 0, 0, 9, 0, 2}, {"c", "", 0, 0, 5, 3, 0}, {"d", "", 0, 0, 1, 2, 1}};
  where_group_order(groups);
  EXPECT_EQ(groups[0].where + groups[1].where + groups[2].where + groups[3].where, "cdba");

  // A later record for the same repo replaces the earlier one, so x ends with n 3, and three
  // records make two entries.
  const auto index = repo_index(list(json::array({{{"repo", "x"}, {"n", 1}}, {{"n", 2}}, {{"repo", "x"}, {"n", 3}}})));
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.begin()->first, "");  // without a repo: the empty name, first
  EXPECT_EQ(index.at("x")["n"], 3);

  // One value per point, whatever is missing: the negative and the absent figure both become 0, so
  // the result still lines up with the dates.
  EXPECT_EQ(waste_series_values(list(json::array({{{"waste", {{"flake", 4}}}}, {{"waste", {{"flake", -1}}}}, json::object()})),
                                "flake"),
            (std::vector<uint64_t>{4, 0, 0}));
}

TEST(CostPieces, SpendAnalysisAndWorkflowCells) {
  // Shares are rounded to a whole percent: 0.196 gives 20% and 0.194 gives 19%. Those above one
  // are not capped, negative ones become 0%, and a value that is not a number counts as a full
  // budget.
  const std::pair<json, std::string> shares[] = {
      {0.2, "20%"}, {0.19, "19%"}, {0.196, "20%"}, {0.194, "19%"}, {1.5, "150%"}, {-0.3, "0%"}, {"x", "100%"}};
  for (const auto& [share, text] : shares) {
    const std::string cell = budget_left_cell(json{{"left", {{"core", share}}}}, "core");
    EXPECT_TRUE(cell.ends_with(" " + text)) << share << " " << cell;
    // The low mark depends on the rounded percent that is shown: 0.196 displays as 20% and is not
    // low, although the raw share is under a fifth. stoull reads the digits and stops at the
    // percent sign.
    EXPECT_EQ(cell, bar_meter(std::stoull(text), std::stoull(text) < 20) + " " + text);
  }
  EXPECT_TRUE(budget_left_cell(json::object(), "graphql").ends_with(" 100%"));

  // Zero is a measurement and is printed as a time. A negative number, a fraction, a string or a
  // missing key is not one.
  EXPECT_EQ(measured_time_cell(json{{"queued", 0}}, "queued"), format_secs_short(0));
  for (const json& absent : {json::object(), json{{"queued", -1}}, json{{"queued", 1.5}}, json{{"queued", "9"}}})
    EXPECT_EQ(measured_time_cell(absent, "queued"), "<span class=dim>not measured</span>") << absent;

  // The branch is escaped twice over in different ways: URL-encoded in the link, where / becomes
  // %2F, and HTML-escaped in the visible text.
  EXPECT_EQ(workflow_branch_links("R", {"feat/x y", "<b>"}),
            (std::vector<std::string>{"<a href=\"/workflows?repo=R&amp;from=feat%2Fx%20y\">feat/x y</a>",
                                      "<a href=\"/workflows?repo=R&amp;from=%3Cb%3E\">&lt;b&gt;</a>"}));
}

TEST(CostPieces, FiguresBehindTheCharts) {
  const json idle = json::object(), active = {{"minutes", 600}, {"waste", {{"flake", 90}}}, {"at", "d3"}};
  const json answer = {{"series", {{"step", "hour"}, {"points", {idle, idle, active, idle}}}}};
  // The idle points before the first active one are dropped and the one after it stays, so four
  // points become two. An idle point at the end is a real lull, not time before the record began.
  const SeriesPoints trimmed = series_points(answer);
  EXPECT_EQ(trimmed.unit, "hours");
  ASSERT_EQ(trimmed.points.size(), 2u);
  EXPECT_EQ(point_dates(trimmed.points), (std::vector<std::string>{"d3", ""}));
  // When every point is idle nothing is left, and callers have to cope with an empty list.
  EXPECT_TRUE(series_points(json{{"series", {{"points", {idle, idle}}}}}).points.empty());
  EXPECT_EQ(series_points(json::object()).unit, "days");

  // 90 of 600 minutes is 150 per mille. The idle point has no minutes to divide by and gives no
  // value, which leaves a gap in the chart instead of a zero.
  EXPECT_EQ(waste_per_mille(trimmed.points, "flake"), (std::vector<std::optional<uint64_t>>{150, std::nullopt}));
  // 3 hits out of 4 lookups is 750 per mille, and a point with no lookups has no rate. The figure
  // for the totals, below, gives 0 in that case.
  EXPECT_EQ(hit_rate_per_mille(list(json::array({{{"hits", 3}, {"misses", 1}}, json::object()}))),
            (std::vector<std::optional<uint64_t>>{750, std::nullopt}));
  EXPECT_EQ(totals_hit_rate_per_mille(json::object()), 0u);
  // An empty series is a known total of 0, while an answer without a series has no total at all.
  EXPECT_EQ(merged_total(json{{"series", {{"points", json::array()}}}}), std::optional<uint64_t>(0));
  EXPECT_EQ(merged_total(json::object()), std::nullopt);

  std::string svg;
  // A run of one point would draw nothing as a line, so it is widened by 1.5 to each side and kept
  // inside the chart: 0.5 gives 0.0 to 2.0 here, and 599.5 gives 598.0 to 600.0 below.
  std::vector<std::pair<double, double>> run{{0.5, 10.0}};
  spark_line_run(run, 600, "c0", svg);
  EXPECT_TRUE(has(svg, "points=\"0.0,10.0 2.0,10.0\"")) << svg;
  // The run is emptied once drawn, so the caller can gather the next stretch in the same vector.
  EXPECT_TRUE(run.empty());
  run = {{599.5, 10.0}};
  spark_line_run(run, 600, "c0", svg);
  EXPECT_TRUE(has(svg, "points=\"598.0,10.0 600.0,10.0\"")) << svg;
  run.clear();
  const size_t before = svg.size();
  // An empty run adds nothing to the output, so two gaps in a row need no special handling by the
  // caller.
  spark_line_run(run, 600, "c0", svg);
  EXPECT_EQ(svg.size(), before);

  // The scale is topped by the greatest value, 2'500'000 or $2.50, and the missing middle value is
  // skipped. Of the three labels just the first and last are written.
  const std::string money = money_spark(Series{1'000'000.0, std::nullopt, 2'500'000.0}, {"a", "b", "c"}, "t");
  EXPECT_TRUE(has(money, "top of the scale: $2.50")) << money;
  EXPECT_TRUE(has(money, "<span>a</span><span>c</span>"));
  // A lone value in the wide chart sits at the middle as a short dash.
  EXPECT_TRUE(has(money_spark(Series{5.0}, {}, "t"), "298.5,1.0 301.5,1.0"));

  // The scale is the greatest number of minutes in any rollup. It is 0 for an empty list, so code
  // that divides by it must check first.
  EXPECT_EQ(spend_bar_scale(json::array({{{"rollup", {{"minutes", 7}}}}, json::object(), {{"rollup", {{"minutes", 40}}}}})), 40u);
  EXPECT_EQ(spend_bar_scale(json::array()), 0u);
  // An unknown class is shown under its own name with an empty explanation. The count adds the
  // runs and the agent attempts, 3 + 2 = 5.
  EXPECT_EQ(waste_kind_row(json{{"class", "mystery"}, {"runs", 3}, {"agent_attempts", 2}, {"cost", 10'000}}),
            (LedgerRow{"<b>mystery</b><span class=why></span>", "5", "0", "$0.01"}));
}

TEST(CostPieces, SmallListsAndChangeCosts) {
  std::vector<std::pair<std::string, uint64_t>> kinds;
  // Eight kinds, more than there are colours. The last one has a large figure to show the
  // thousands separators.
  for (int i = 0; i < 8; ++i) kinds.emplace_back(i ? "k" + std::to_string(i) : "flake", i == 7 ? 1'234'567 : 0);
  const std::string legend = waste_legend_items(kinds, 0);
  EXPECT_TRUE(legend.starts_with("<span class=legend-item><i class=\"swatch-dot c0\"></i>Flaky re-run 0 min</span>"));
  // Colours stop at c5: the kinds at index 5, 6 and 7 share it, hence three swatches.
  EXPECT_EQ(page_fixture::count_of_text(legend, "swatch-dot c5\""), 3u);
  EXPECT_TRUE(has(legend, "k7 1,234,567 min"));
  // The second argument is the colour to start from, here c2.
  EXPECT_TRUE(has(waste_legend_items({{"<i>", 1}}, 2), "c2\"></i>&lt;i&gt; 1 min"));

  // Entries that are not strings are skipped without leaving an empty item, and a value that is
  // not a list gives no items.
  EXPECT_EQ(string_list_items(json::array({"a<b", 3, nullptr, "c"})), "<li>a&lt;b</li><li>c</li>");
  EXPECT_EQ(string_list_items(json("text")), "");
  EXPECT_EQ(text_options_with_all({"t\"<"}),
            "<option value=\"all\">all</option><option value=\"t&quot;&lt;\">t&quot;&lt;</option>");

  // Keyed by repo and move. A second record for the same pair replaces the first, so a/m ends at 7
  // and not 12. The negative cost is left out, and a record with no names is filed under two empty
  // ones.
  std::map<std::pair<std::string, std::string>, uint64_t> costs;
  for (const json& e : {json{{"repo", "a"}, {"move", "m"}, {"cost", 5}}, json{{"repo", "a"}, {"move", "m"}, {"cost", 7}},
                        json{{"repo", "a"}, {"move", "n"}, {"cost", -1}}, json{{"cost", 2}}})
    change_costs(costs, e);
  EXPECT_EQ(costs, (std::map<std::pair<std::string, std::string>, uint64_t>{{{"a", "m"}, 7}, {{"", ""}, 2}}));
}

TEST(JobPieces, HistoryRow) {
  const JobForms forms{"/jobs", ""};
  // Every row is made at the same moment, 1000, so a run started at 940 and not yet ended has
  // lasted 60 seconds.
  const auto row = [&](const json& run) { return job_run_row(forms, 1000, run); };
  EXPECT_EQ(row(json{{"id", "r 1"}, {"started", 940}})[3], format_secs_short(60));  // still going: up to now
  // An end before the start, as when two clocks disagree, gives 0 seconds. Plain unsigned
  // subtraction would wrap to a huge time.
  EXPECT_EQ(row(json{{"started", 940}, {"ended", 900}})[3], format_secs_short(0));
  const auto cells = row(json{{"id", "r 1"}, {"task", "n"}});
  ASSERT_EQ(cells.size(), 8u);
  // The id is URL-encoded in the link but shown as it is in the text.
  EXPECT_EQ(cells[0], "<a href=\"/jobs?log=r%201\">r 1</a>");
  EXPECT_EQ(cells[5], "-");
  EXPECT_EQ(cells[7], "<a href=\"/jobs?log=r%201\">log</a>");
}

TEST(ReleaseRows, StepsSeriesRejectedPinsTenantsAndGroups) {
  EXPECT_EQ(release_step_line(json{{"step", "deploy"}, {"state", "ok"}}), chip_html("green", "ok") + " deploy: ");
  // A step with no state gets the waiting colour and an empty chip, and the text after the colon
  // may be empty too.
  EXPECT_EQ(release_step_line(json{{"step", "<s>"}}), chip_html("wait", "") + " &lt;s&gt;: ");
  const json series = {{"repo", "a/\"b"}, {"from", "rel"}};
  // With no version to start there is no form, so the reader gets no button that could not work.
  EXPECT_EQ(series_start_form(series, "major", std::nullopt, ""), "");
  EXPECT_EQ(series_start_form(series, "minor", "0.6", ""),
            "<form class=inline method=post action=/releases><input type=hidden name=do value=series><input "
            "type=hidden name=repo value=\"a/&quot;b\"><input type=hidden name=from value=\"rel\"><input type=hidden "
            "name=step value=minor><button class=btn>Start 0.6</button></form>");

  std::vector<LedgerRow> rows{{"refused", ""}};
  // Rows are appended to those already there, and the entry that is not a string adds none.
  rejected_release_rows(rows, json::array({3, "1.4.2"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "<b>1.4.2</b>");

  // Gives the heading to file the item under together with its HTML. The decision's time, 40, is
  // set against a now of 100.
  const auto [key, html] =
      pinned_decision_item(json{{"question", "place"}, {"tenant", "<t>"}, {"why", "w"}, {"who", "ann"}, {"at", 40}}, 100);
  EXPECT_EQ(key, "Pinned");
  EXPECT_TRUE(has(html, " the baseline decides <b>place</b> in &lt;t&gt;: w <span class=dim>(ann, ")) << html;
  // A tenant that is not text becomes an empty string instead of being dropped, so the result
  // stays in step with its input.
  EXPECT_EQ(tenant_texts(list(json::array({{{"tenant", "a"}}, {{"tenant", 1}}}))), (std::vector<std::string>{"a", ""}));

  const auto changes = list(json::array({{{"state", "green"}}, {{"state", "Green"}}, json::object(), {{"state", "green"}}}));
  // Counts the matches by stepping: each call moves `at` past the change it found, and false ends
  // the walk. The position starts at 0 for each state, or a second count would begin at the end.
  const auto kept = [&](std::string_view state) {
    size_t at = 0, n = 0;
    while (change_group_filter_next(changes, at, nullptr, state)) ++n;
    return n;
  };
  EXPECT_EQ(kept("all"), 4u);
  EXPECT_EQ(kept(""), 4u);
  // The state must match exactly: "Green" and the record with no state are passed over.
  EXPECT_EQ(kept("green"), 2u);
}

TEST(UnshippedRows, StagesAndLines) {
  // Times under a minute stay in seconds and 600 seconds become 10 min.
  EXPECT_EQ(unshipped_line_row(json{{"line", "main"}, {"p50_secs", 45}, {"p90_secs", 600}}),
            (LedgerRow{"main", "45 s", "10 min"}));
  // The null stands for a missing key, which the loop leaves out of the record. A fraction and a
  // negative number are treated the same way, as a dash, while the valid p50 beside them is still
  // shown.
  for (const json& p90 : {json(), json(12.5), json(-1)}) {
    json line = {{"line", "<x>"}, {"p50_secs", 45}};
    if (!p90.is_null()) line["p90_secs"] = p90;
    EXPECT_EQ(unshipped_line_row(line), (LedgerRow{"&lt;x&gt;", "45 s", "—"})) << line;
  }
  // An unknown stage comes back under its own name with no explanation. The name is not escaped
  // here, so that is left to whoever writes it into the page.
  EXPECT_EQ(unshipped_stage_label(json{{"stage", "a<b"}}), (std::pair<std::string, std::string>{"a<b", ""}));
}

TEST(JobPieces, RunningChecksRemoveOptionsButtonsAndHiddenFields) {
  // Only the exact word "queued" takes a job out: "Queued" and a job with no state at all both
  // stay.
  json jobs = unqueued_jobs(json::array({{{"state", "queued"}, {"backend", "z"}},
                                         {{"state", "running"}, {"backend", "b"}, {"move", "one"}},
                                         {{"state", "Queued"}, {"backend", "a"}, {"move", "two"}},
                                         {{"state", "preparing"}, {"backend", "b"}, {"move", "three"}},
                                         {{"move", "four"}}}));
  // Sorted by backend name. A job without one counts as an empty name and comes first, and the two
  // on b keep the order they had.
  backend_order(jobs);
  std::vector<std::string> order;
  for (const auto& j : jobs) order.push_back(j["move"]);
  EXPECT_EQ(order, (std::vector<std::string>{"four", "two", "one", "three"}));
  const std::string section = running_checks_section(jobs);
  EXPECT_TRUE(has(section, "Checks running now"));
  EXPECT_TRUE(has(section, "Elapsed"));
  EXPECT_TRUE(has(running_checks_section(json::array()), "No checks are running."));

  EXPECT_EQ(text_options({"x&y", "b"}), "<option value=\"x&amp;y\">x&amp;y</option><option value=\"b\">b</option>");
  // The action travels as the value of the button named do, and the token and backend name are
  // hidden fields, both escaped for their attributes.
  EXPECT_EQ(operator_backend_button("t\"k", "test", "<b>", "Test connection"),
            "<form class=\"form inline\" method=post action=/operator/backends><input type=hidden name=csrf "
            "value=\"t&quot;k\"><input type=hidden name=name value=\"&lt;b&gt;\"><button class=btn name=do "
            "value=test>Test connection</button></form>");

  // Only the exact state "done" is kept: the trailing space and the capital each rule a run out.
  // The order of the answer is preserved.
  const json done = done_runs(json::array({{{"state", "done"}, {"id", "1"}}, {{"state", "done "}}, {{"state", "Done"}},
                                           {{"state", "running"}}, {{"state", "done"}, {"id", "2"}}}));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["id"], "2");
  // A field with an empty value is still written, so the form posts the name either way.
  EXPECT_EQ(hidden_inputs({{"id", "a<b"}, {"job", ""}}),
            "<input type=hidden name=id value=\"a&lt;b\"><input type=hidden name=job value=\"\">");
}

TEST(RowMakers, NoticeLinesGroupsAndWorkRecords) {
  // Each line is escaped as it is added, and the list's level is the highest seen so far: the
  // level 1 line after the level 2 one does not lower it.
  NoticeList notices;
  push_notice_line(notices, 2, "disk <full>");
  push_notice_line(notices, 1, "slow");
  ASSERT_EQ(notices.lines.size(), 2u);
  EXPECT_EQ(notices.lines[0].html, "disk &lt;full&gt;");
  EXPECT_EQ(notices.level, 2);

  // The groups are used by position in the checks below, so adding or reordering groups means
  // changing these indexes.
  const auto& groups = front_change_groups();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_TRUE(groups[2].holds(json{{"state", "blocked"}}));
  EXPECT_TRUE(groups[3].holds(json{{"state", "green"}, {"wait", {{"on", "approval"}}}}));
  EXPECT_FALSE(groups[0].holds(json{{"state", "Red"}}));

  // A wait that is not an object does not count as waiting, even though the repo and target match.
  EXPECT_FALSE(waiting_move_into_target(json{{"repo", "a/b"}, {"to", "main"}, {"wait", -1}}, "a/b", "main"));

  const json work = {{"repo", "a/b"}, {"from", "fix"}};
  EXPECT_TRUE(move_of_work_record(work, json{{"repo", "a/b"}, {"from", "fix"}}));
  EXPECT_FALSE(move_of_work_record(work, json{{"repo", "a/b"}, {"from", "fix2"}}));
  // A work record without a branch matches no move, not even one whose branch is empty. Treating
  // missing as equal to empty would tie unrelated records together.
  EXPECT_FALSE(move_of_work_record(json{{"repo", "a/b"}}, json{{"repo", "a/b"}, {"from", ""}}));
}

}  // namespace
}  // namespace halvorix::ui
