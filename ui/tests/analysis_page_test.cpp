// The analysis page: its span and comparison, the figures and tables read
// leniently from the metrics, and the facts view of a change or a day.

#include <gtest/gtest.h>

#include "ui/analysis/analysis_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// The arguments of each call of one operation, in order.
std::vector<json> calls_of(const Canned& c, std::string_view op) {
  std::vector<json> out;
  for (const auto& [name, args] : c.calls)
    if (name == op) out.push_back(args);
  return out;
}

// Builds one answer that serves several tests, with gaps left in on purpose. `green_to_landed` has
// no p90, the second day has no repo, the waste class `odd` holds text where a number belongs, and
// the only queue sample has a greatest depth of 0. Only the verdict median changes with the
// argument; its p90 stays at 600 seconds.
json metrics(uint64_t p50) {
  // Sixty changes are more than the page lists, so the cap can be counted. Their ids run from
  // c0ffee100 to c0ffee159, nine characters each, one more than the short form shows.
  json changes = json::array();
  for (int i = 0; i < 60; ++i)
    changes.push_back({{"repo", "a/b"}, {"change", "c0ffee" + std::to_string(100 + i)}, {"origin", "push"},
                       {"push_to_verdict", 30}});
  return json{{"facts", 42},
              {"total",
               {{"push_to_verdict", {{"n", 3}, {"p50", p50}, {"p90", 600}}},
                {"green_to_landed", {{"n", 2}, {"p50", 60}}},
                {"wrong_reds_per_100_verdicts", 2.5},
                {"wrong_reds", 1},
                {"verdicts", 40},
                {"machine_minutes", 90},
                {"waste_minutes", {{"flake", 4}, {"infra", 3}, {"odd", "x"}}}}},
              {"days", {{{"day", "2026-12-01"}, {"repo", "a/<b>"}, {"verdicts", 3}}, {{"day", "2026-12-01"}}}},
              {"queue", {{{"hour", 1'699'996'400}, {"samples", 4}, {"max", 0}, {"mean", 0.25}}}},
              {"changes", changes}};
}

TEST(AnalysisPage, SpanAndComparison) {
  Canned c;
  c.answers["metrics"] = metrics(120);
  // Each pair is the `days` text and the span the page must settle on. "2" is a proper number and
  // still gives 7, so being numeric is not enough; "+30" shows that a leading plus is accepted.
  const std::pair<const char*, uint64_t> spans[] = {{"2", 7}, {"-7", 7}, {"x", 7}, {"", 7}, {"+30", 30}, {"1", 1}};
  for (const auto& [days, want] : spans) {
    // The fixture keeps adding to `calls`, so without this the count below would include the
    // earlier passes.
    c.calls.clear();
    const std::string html = analysis_page(c.ctx(), json{{"days", days}});
    const auto asked = calls_of(c, "metrics");
    ASSERT_EQ(asked.size(), 1u) << days;
    // The fixture's clock stands at 1'700'000'000. For 7 days the window starts 604'800 seconds
    // earlier, at 1'699'395'200.
    EXPECT_EQ(asked[0]["from"].get<uint64_t>(), 1'700'000'000 - want * 86400) << days;
    EXPECT_TRUE(has(html, fmt::format("<a class=\"car front\" href=\"/analysis?days={}\">", want))) << days;
    EXPECT_EQ(has(html, "The last 1 day:"), want == 1) << days;
  }
  // "1" turns the comparison on; any other text leaves it off.
  for (const char* compare : {"true", "11"}) {
    c.calls.clear();
    analysis_page(c.ctx(), json{{"compare", compare}});
    EXPECT_EQ(calls_of(c, "metrics").size(), 1u) << compare;
  }
  c.calls.clear();
  std::string html = analysis_page(c.ctx(), json{{"compare", "1"}});
  ASSERT_EQ(calls_of(c, "metrics").size(), 2u);
  // The window before ends exactly where the current one starts: 1'698'790'400 to 1'699'395'200
  // for 7 days. The whole object is compared, so an added argument would fail here too.
  EXPECT_EQ(calls_of(c, "metrics")[1], json({{"from", 1'700'000'000 - 14 * 86400}, {"to", 1'700'000'000 - 7 * 86400}}));
  EXPECT_TRUE(has(html, ", against the same span before it"));
  EXPECT_TRUE(has(html, "Window before"));
  // The links to other spans carry the comparison along, while the lit toggle on the next line
  // links to the address without it, which is how it is turned off.
  EXPECT_TRUE(has(html, "href=\"/analysis?days=30&amp;compare=1\">30 days</a>"));
  EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/analysis?days=7\">vs the window before</a>"));
  // The p90 of 600 seconds reads 10m 0s. Both windows get the same canned answer, so the median
  // before is also 120 seconds, 2m 0s.
  EXPECT_TRUE(has(html, "median · p90 10m 0s · before 2m 0s"));
  // A failing window before drops the comparison without a word.
  c.failures["metrics"] = "boom";
  Canned half;
  int n = 0;
  PageCtx ctx = half.ctx();
  // `failures` is keyed by operation and cannot tell the first `metrics` call from the second, so
  // the context gets its own function. It counts through `n`, which it holds by reference, so `n`
  // has to outlive the page call below.
  ctx.op = [&](std::string_view op, const json&) -> Result<json> {
    if (op != "metrics") return fail("`{}` is not available in this build", op);
    // The first call is the current window and succeeds; the one after it is the window before.
    // This relies on the page asking in that order.
    if (n++ == 0) return metrics(120);
    return fail("boom");
  };
  html = analysis_page(ctx, json{{"compare", "1"}});
  EXPECT_FALSE(has(html, "against the same span"));
  EXPECT_FALSE(has(html, "Window before"));
  EXPECT_FALSE(has(html, "boom"));
  // The toggle shows what the query asked for, not what could be read, so it stays lit and still
  // offers the way to turn it off.
  EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/analysis?days=7\">vs the window before</a>"));
  // A failing window is the error alone.
  html = analysis_page(c.ctx(), json::object());
  // `c` still holds its canned answer for `metrics`; the failure set above takes precedence over
  // it.
  EXPECT_TRUE(has(html, "<p class=err>boom</p>"));
  EXPECT_FALSE(has(html, "Latency"));
}

TEST(AnalysisPage, FiguresAndTablesReadLeniently) {
  Canned c;
  c.answers["metrics"] = metrics(120);
  const std::string html = analysis_page(c.ctx(), json::object());
  EXPECT_TRUE(has(html, "<div class=\"fig\">2m 0s</div>"));
  EXPECT_TRUE(has(html, "2.50"));
  EXPECT_TRUE(has(html, "1 of 40 check results"));
  // 4 flake and 3 infra minutes make 7. The text under `odd` adds nothing and does not break the
  // sum.
  EXPECT_TRUE(has(html, "7 minutes wasted by class"));
  EXPECT_TRUE(has(html, "42 facts."));
  // Measures without a p90 or without samples, and counts that are absent.
  EXPECT_TRUE(has(html, "median · p90 —"));
  EXPECT_TRUE(has(html, "1m 0s <span class=dim>p90 —</span>"));
  EXPECT_TRUE(has(html, "<span class=dim>not measured</span> interventions"));
  // The repo is percent-encoded for the query and the ampersand is then escaped for the attribute,
  // whereas the visible name on the next line is only HTML-escaped.
  EXPECT_TRUE(has(html, "href=\"/analysis?day=2026-12-01&amp;repo=a%2F%3Cb%3E\">2026-12-01</a>"));
  EXPECT_TRUE(has(html, "a/&lt;b&gt;"));
  // A day without a repo still gets its link, with an empty `repo`, and a label in place of the
  // name.
  EXPECT_TRUE(has(html, "href=\"/analysis?day=2026-12-01&amp;repo=\""));
  EXPECT_TRUE(has(html, "<span class=dim>all (queue, API)</span>"));
  EXPECT_TRUE(has(html, "title=\"0%\""));  // every sample at 0 deep
  EXPECT_TRUE(has(html, "0.2"));
  // Of the 60 changes in the answer 50 are linked.
  EXPECT_EQ(count_of_text(html, "href=\"/analysis?change=c0ffee"), 50u);
  // The visible id is cut to eight characters, so c0ffee100 to c0ffee109 all read c0ffee10; the
  // link is what tells them apart.
  EXPECT_TRUE(has(html, ">c0ffee10</a>"));
  EXPECT_TRUE(has(html, "Queue depth was not sampled before"));
}

TEST(AnalysisPage, DaysAndChangesOpenTheirFacts) {
  // Parts need no padding and may carry a plus. A day up to 31 is taken in any month and rolls
  // over, so 30 February becomes 2 March, 1'772'409'600. Month 13, day 32, a missing, extra or
  // empty part, and a date before 1970 give no value.
  const std::pair<const char*, std::optional<uint64_t>> days[] = {
      {"2026-7-5", 1'783'209'600}, {"2026-02-30", 1'772'409'600}, {"+2026-+1-+1", 1'767'225'600},
      {"1970-01-01", 0},           {"1969-12-31", std::nullopt},  {"2026-13-01", std::nullopt},
      {"2026-01-32", std::nullopt}, {"2026-01", std::nullopt},     {"2026-01-01-01", std::nullopt},
      {"2026--01-01", std::nullopt}, {"a-b-c", std::nullopt}};
  for (const auto& [text, want] : days) EXPECT_EQ(analysis_day_start(text), want) << text;

  Canned c;
  c.answers["facts"] = json{{"more", true}, {"facts", json::array()}};
  std::string html = analysis_page(c.ctx(), json{{"day", "2026-7-5"}, {"repo", "a/b"}, {"change", "é1234567x"}});
  ASSERT_EQ(calls_of(c, "facts").size(), 1u);
  EXPECT_FALSE(c.called("metrics"));
  // `change` wins: the day and repo in the same query are not passed on.
  EXPECT_EQ(calls_of(c, "facts")[0], json({{"change", "é1234567x"}}));
  // The short form counts bytes, not letters: é takes two in UTF-8, so eight bytes end after the
  // 6.
  EXPECT_TRUE(has(html, "The facts behind change é123456,"));
  c.calls.clear();
  html = analysis_page(c.ctx(), json{{"day", "2026-7-5"}, {"repo", "a/b"}});
  // The day becomes a range of 86'400 seconds from its start, and the repo narrows it.
  EXPECT_EQ(calls_of(c, "facts")[0], json({{"from", 1'783'209'600}, {"to", 1'783'296'000}, {"repo", "a/b"}}));
  EXPECT_TRUE(has(html, "No facts here."));
  EXPECT_TRUE(has(html, "There are more facts than this lists"));
  EXPECT_TRUE(has(html, "marked recorded, inferred or reported"));
  c.calls.clear();
  // A day that cannot be read falls back to the metrics page instead of asking for facts with a
  // broken range.
  analysis_page(c.ctx(), json{{"day", "2026-13-01"}});
  EXPECT_TRUE(c.called("metrics"));
  EXPECT_FALSE(c.called("facts"));
}

TEST(AnalysisPage, FactRows) {
  json data = json::object();
  // Ten keys go in from j down to a, so the order of the text cannot come from the order of
  // insertion. The value of `a` is longer than the text allows.
  for (char k = 'j'; k >= 'a'; --k) data[std::string(1, k)] = k == 'a' ? json(std::string(100, 'x')) : json(k - 'a');
  data["b"] = json::array({1, 2});
  // The first six keys in order are kept and g to j dropped, a long string is cut to 60
  // characters, and an array is written as compact JSON.
  EXPECT_EQ(fact_data_text(data), "a&nbsp;<b>" + std::string(60, 'x') +
                                      "</b> · b&nbsp;<b>[1,2]</b> · c&nbsp;<b>2</b> · d&nbsp;<b>3</b> · "
                                      "e&nbsp;<b>4</b> · f&nbsp;<b>5</b>");
  EXPECT_EQ(fact_data_text(json("text")), "");
  EXPECT_EQ(fact_data_text(json{{"k", "<i>"}}), "k&nbsp;<b>&lt;i&gt;</b>");

  Canned c;
  c.answers["facts"] = json{{"facts",
                             {{{"at", 1'699'999'000}, {"kind", "verdict"}, {"repo", "a/b"}, {"change", "0123456789"},
                               {"actor", "ann"}, {"source", "live"}, {"confidence", "exact"}, {"data", {{"red", true}}}},
                              {{"kind", "push"}, {"repo", "a/b"}}}}};
  const std::string html = facts_view(c.ctx(), json{{"change", "x"}}, "day <&>");
  EXPECT_TRUE(has(html, "The facts behind day &lt;&amp;&gt;,"));
  // The link carries the full id; only its text is shortened to eight characters.
  EXPECT_TRUE(has(html, "a/b <a href=\"/analysis?change=0123456789\">01234567</a>"));
  EXPECT_TRUE(has(html, "live <span class=dim>exact</span>"));
  EXPECT_TRUE(has(html, "red&nbsp;<b>true</b>"));
  // The second fact has no time, change or actor. It still gets a row: its time reads never, and
  // nothing follows its repo.
  EXPECT_TRUE(has(html, ">never<"));
  EXPECT_TRUE(has(html, "<td>a/b </td>") || has(html, ">a/b </td>"));
  EXPECT_FALSE(has(html, "There are more facts"));
  Canned down;
  down.failures["facts"] = "no <log>";
  const std::string err = facts_view(down.ctx(), json{{"change", "x"}}, "x");
  EXPECT_TRUE(has(err, "<p class=err>no &lt;log&gt;</p>"));
  EXPECT_FALSE(has(err, "Rows from before the log began"));
}

}  // namespace
}  // namespace halvorix::ui
