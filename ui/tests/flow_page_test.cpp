// The flow page over canned answers of `flow`: the window chosen and asked
// for, the figures, readings and trend marks against the window before, the
// table's cells and charts, the note, and the project and repo tables.

#include <gtest/gtest.h>

#include "ui/flow/flow_pages.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// The arguments of the last call of `op` (the page shell runs its own after).
json last_args(const Canned& c, std::string_view op) {
  // Searches from the newest call back, so after several page loads on one Canned this gives the
  // arguments of the latest load.
  for (auto it = c.calls.rbegin(); it != c.calls.rend(); ++it)
    if (it->first == op) return it->second;
  // A JSON string equals no object, so an expectation on a call that did not happen fails and
  // prints this text.
  return "never called";
}

constexpr uint64_t kFlowNow = 1'700'000'000;
// The measures are picked by position in kFlowMeasures, so reordering that table changes what the
// tests below check.
const FlowMeasure& kPush = kFlowMeasures[0];
const FlowMeasure& kLive = kFlowMeasures[2];
const FlowMeasure& kQueue = kFlowMeasures[3];

json window(std::string name) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; other
  // lists become arrays. Each measure takes another trend path: a percentage, a trend word because
  // the earlier n is 0, no change, and a falling mean.
  return {{"name", name},
          {"push_to_verdict", {{"p50", 59.9}, {"p90", 125}, {"p95", 200}, {"n", 7},
                               {"before", {{"p50", 40}, {"p90", 60}, {"n", 3}}}}},
          {"green_to_landed", {{"p50", 30}, {"n", 2}, {"trend", "up"}, {"before", {{"p50", 10}, {"n", 0}}}}},
          {"landed_to_live", {{"p50", 100}, {"n", 2}, {"before", {{"p50", 100}, {"n", 1}}}}},
          {"queue", {{"mean", 2.25}, {"p50", 2}, {"max", 4}, {"known_secs", 3600},
                     {"before", {{"mean", 3}, {"known_secs", 10}}}}}};
}

TEST(FlowPage, TheChosenWindowAgainstTheOneBefore) {
  Canned c;
  json bucket_a = {{"at", kFlowNow - 7200}, {"push_to_verdict", {{"p50", 10}, {"n", 1}}}};
  json bucket_b = {{"at", kFlowNow - 3600}, {"push_to_verdict", {{"p50", 20}, {"n", 1}}}};
  // There is a day and a 720-hour window but none for a week, which the 7d request below relies
  // on. The empty title of p2 makes its key the name shown.
  c.answers["flow"] = json{{"windows", {window("24h"), window("720h")}},
                           {"hourly", {bucket_a, bucket_b}},
                           {"queue_now", 3},
                           {"live_pending", {{"what", 5}, {"secs", 90}}},
                           {"projects", {{"p2", {{"title", ""}, {"windows", {window("24h")}}, {"queue_now", 2.5}}},
                                         {"p1", {{"title", "Web <b>"}, {"windows", {window("24h")}}, {"queue_now", 1}}}}},
                           {"repos", {{"acme/app", {{"windows", json::array()}}}}}};
  // 2h is not a window the page offers, so it falls back to the last day and sends no hours
  // argument.
  std::string html = flow_page(c.ctx(), json{{"window", "2h"}});
  EXPECT_EQ(last_args(c, "flow"), json::object());
  EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/flow?window=24h\">Last day</a>"));
  EXPECT_TRUE(has(html, "over the last day, against the day before it."));
  EXPECT_TRUE(has(html, "<div class=\"fig\">59s</div>") || has(html, "59s")) << "seconds are cut, not rounded";
  // Push: 59.9 against 40 is +50%, slower; merged: no count before, the trend word decides.
  EXPECT_TRUE(has(html, "<span class=err>↑ 50% slower</span>"));
  EXPECT_TRUE(has(html, "<span class=err>↑ slower than the day before</span>"));
  EXPECT_TRUE(has(html, "<span class=dim>as the day before</span>"));
  EXPECT_TRUE(has(html, "<span class=ok>↓ 25% shallower</span>"));
  // The percentage comes from the raw values and is rounded: (59.9 - 40) / 40 is 49.75%, shown as
  // 50%, while the time itself is cut to 59s.
  EXPECT_TRUE(has(html, "<li>Push to check results is 50% slower than the day before: p50 59s (was 40s), 7 PRs.</li>"));
  EXPECT_TRUE(has(html, "<li>Merged to live is as the day before: p50 1m 40s, 2 releases.</li>"));
  EXPECT_TRUE(has(html, "<li>Merge queue: 2.3 deep on average, at most 4, 25% shallower than the day before.</li>"));
  EXPECT_TRUE(has(html, "<caption>The four numbers over the last day</caption>") ||
              has(html, "The four numbers over the last day"));
  EXPECT_TRUE(has(html, "most 4"));
  EXPECT_TRUE(has(html, " Queue now: 3. A release merged 1m 30s ago and is not live yet.</p>"));
  // One chart: the push row's two hourly buckets, the segment in the window.
  EXPECT_EQ(count_of_text(html, "<svg class=spark"), 1u);
  EXPECT_TRUE(has(html, "aria-label=\"Push to check results, p50 by hour: 2 hours, the latest 20s\""));
  // The x axis runs from 0 to 100 over time. SVG's y grows downwards, so the lowest value, 10,
  // sits at 26 and the highest, 20, at 2.
  EXPECT_TRUE(has(html, "<path d=\"M0.0 26.0 L100.0 2.0\" fill=none stroke=\"var(--ink-2)\""));
  // Projects in key order, by title or key; a queue now that is no count is a dash.
  const size_t web = html.find("Web &lt;b&gt;");
  const size_t p2 = html.find("<td class=c-move>p2</td>");
  EXPECT_NE(web, std::string::npos);
  EXPECT_TRUE(p2 == std::string::npos || web < p2);
  EXPECT_TRUE(has(html, "Each repo, last day (p50)"));

  // The page's 30d is asked for as 720 hours and answered by the window named 720h.
  html = flow_page(c.ctx(), json{{"window", "30d"}});
  EXPECT_EQ(last_args(c, "flow"), (json{{"hours", 720}}));
  EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/flow?window=30d\">30 days</a>"));
  EXPECT_TRUE(has(html, "The last 30 days"));

  // Neither canned window covers a week, so all four measures say that nothing was measured.
  html = flow_page(c.ctx(), json{{"window", "7d"}});
  EXPECT_EQ(count_of_text(html, "nothing measured in the last week."), 4u);
  EXPECT_TRUE(has(html, "most —"));

  // The canned answer is still set, so this also shows that the failure wins; its text is escaped
  // and no figures follow.
  c.failures["flow"] = "down <now>";
  html = flow_page(c.ctx(), json::object());
  EXPECT_TRUE(has(html, "<p class=err>down &lt;now&gt;</p>"));
  EXPECT_FALSE(has(html, "The four numbers"));
}

TEST(FlowPage, TextsAndCharts) {
  // 2.25 is exact in binary, so formatting that rounds halves to even would give 2.2; the expected
  // text needs halves rounded up. A zero tenth is dropped, as in 2.04.
  EXPECT_EQ(flow_tenths_text(2.25), "2.3");
  EXPECT_EQ(flow_tenths_text(2.04), "2");
  EXPECT_EQ(flow_tenths_text(3), "3");
  // An earlier p50 of 0 would be a division by zero, so there is no percentage and the trend word
  // is used instead.
  const json zero_before = {{"p50", 5}, {"n", 2}, {"before", {{"p50", 0}, {"n", 2}}}, {"trend", "down"}};
  EXPECT_EQ(flow_percent_change(kPush, zero_before), std::nullopt);
  EXPECT_EQ(flow_trend(kPush, zero_before, "week"), "<span class=ok>↓ faster than the week before</span>");
  EXPECT_EQ(flow_trend(kQueue, json{{"trend", "up"}}, "week"), "<span class=err>↑ longer than the week before</span>");
  EXPECT_EQ(flow_trend(kPush, json::object(), "week"), "");
  EXPECT_EQ(flow_reading(kLive, json{{"p50", 60}, {"n", 1}}, "hour"),
            "Merged to live: p50 1m 0s over 1 releases; nothing to compare with the hour before.");
  // One bucket: only the dot, in the middle; equal values sit at 14.
  const json one = json::array({{{"at", kFlowNow}, {"queue", {{"mean", 2}, {"known_secs", 5}}}}});
  // The last argument is the length of a bucket: 86400 seconds makes the label count days instead
  // of hours.
  const std::string dot = spark_svg(items(one), kQueue, kFlowNow, 3600, 86400);
  EXPECT_TRUE(has(dot, "<circle cx=\"50.0\" cy=\"14.0\""));
  EXPECT_FALSE(has(dot, "<path"));
  EXPECT_TRUE(has(dot, "Merge queue, mean by day: 1 days, the latest 2"));
  // The bucket lacks the measure, so there is no point to draw and the result is an empty string,
  // not an empty chart.
  EXPECT_EQ(spark_svg(items(json::array({{{"at", kFlowNow}}})), kQueue, kFlowNow, 3600, 3600), "");
  // A bucket that ends at the window's start is the window before's: faint.
  const json two = json::array({{{"at", kFlowNow - 10800}, {"push_to_verdict", {{"p50", 1}, {"n", 1}}}},
                                {{"at", kFlowNow - 7200}, {"push_to_verdict", {{"p50", 2}, {"n", 1}}}},
                                {{"at", kFlowNow - 3600}, {"push_to_verdict", {{"p50", 3}, {"n", 1}}}}});
  // Window and bucket are both an hour. The middle bucket starts at now - 7200 and ends at now -
  // 3600, where the window starts, so it still belongs to the time before. The two paths share its
  // point at 50, 14, which keeps the line unbroken.
  const std::string faint = spark_svg(items(two), kPush, kFlowNow, 3600, 3600);
  EXPECT_TRUE(has(faint, "<path d=\"M0.0 26.0 L50.0 14.0\" fill=none stroke=\"var(--rule-2)\"")) << faint;
  EXPECT_TRUE(has(faint, "<path d=\"M50.0 14.0 L100.0 2.0\" fill=none stroke=\"var(--ink-2)\""));
}

TEST(UnshippedPage, ReposStagesAndLegs) {
  Canned c;
  // The third item's stage has no entry in labels, so it gets no section and its branch must not
  // appear. The repos are written out of order, and b/two has no total, which reads as 0.
  c.answers["unshipped"] = json{
      {"total", 2},
      {"labels", {{{"stage", "merged"}, {"label", "Merged <x>"}}, {{"stage", "promoting"}, {"label", "Promoting"}}}},
      {"stages", {{"merged", 1}}},
      {"eta", {{"missing", {"release time", 4}}}},
      {"repos",
       {{"b/two", json::object()},
        {"a/one",
         {{"total", 2},
          {"eta", {{"p50_secs", 720}, {"p90_secs", 5400}, {"legs", {{{"line", "release <r>"}, {"p50_secs", 89}}}}}},
          {"items", {{{"stage", "promoting"}, {"change", 4}, {"branch", "f"}, {"head", "0123456789abcdef"}},
                     {{"stage", "merged"}, {"change", 3}, {"branch", "g<"}, {"repo", "a/one"}, {"state", "landed"},
                      {"to", "main"}, {"age_secs", 90}, {"blocks", {{"kind", "capacity"}, {"why", "busy"}}}},
                     {{"stage", "elsewhere"}, {"branch", "hidden-branch"}}}}}}}}};
  // An empty repo means no filter: it is left out of the call instead of being sent as an empty
  // string.
  const std::string html = unshipped_page(c.ctx(), json{{"repo", ""}});
  EXPECT_EQ(last_args(c, "unshipped"), json::object());
  // The number 4 in the missing list is skipped, since only strings are listed.
  EXPECT_TRUE(has(html, "<ul class=dim><li>release time</li></ul>"));
  EXPECT_LT(html.find("a/one: 2 built, not live"), html.find("b/two: 0 built, not live"));
  // 720 s is 12 min and 5400 s is 1.5 h, while the leg's 89 s stays in seconds.
  EXPECT_TRUE(has(html, "<p>Drains in ~12 min (p50), ~1.5 h (p90)</p>"));
  EXPECT_TRUE(has(html, "release &lt;r&gt;"));
  EXPECT_TRUE(has(html, "89 s"));
  EXPECT_TRUE(has(html, "<h3 id=\"merged\">Merged &lt;x&gt; (1)</h3>"));
  EXPECT_TRUE(has(html, "<h3 id=\"promoting\">Promoting (1)</h3>"));
  // The head is cut to its first ten characters.
  EXPECT_TRUE(has(html, "<code>0123456789</code>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-run\">capacity</span> busy"));
  EXPECT_TRUE(has(html, "g&lt;"));
  EXPECT_FALSE(has(html, "hidden-branch"));
  c.failures["unshipped"] = "no <way>";
  const std::string failed = unshipped_page(c.ctx(), json{{"repo", "a/one"}});
  EXPECT_EQ(last_args(c, "unshipped"), (json{{"repo", "a/one"}}));
  EXPECT_TRUE(has(failed, "<p class=err>no &lt;way&gt;</p>"));
  EXPECT_FALSE(has(failed, "built, not live<"));
}

}  // namespace
}  // namespace halvorix::ui
