// The budget and compute page over canned answers: the cap and price texts,
// what a cap form sends, and each section standing on its own answer.

#include <gtest/gtest.h>

#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// Checks the daily cap and price texts on their own first, then whole budget pages rendered over
// canned answers. budget_answers supplies the shared data, and each test adds the answers or
// failures it needs before building a context from it. The page tests then read the recorded calls
// and the returned HTML. Repo and project names carry angle brackets, so a value that skips
// escaping shows up as a raw tag.
TEST(BudgetPage, CapAndPriceTexts) {
  // Only a positive JSON number counts as a cap. Zero, a missing key, a negative and the string
  // "5" all read as no cap.
  const std::pair<json, std::string> dollars[] = {
      {{{"dollars", 12.5}}, "$12.50 a day"}, {{{"dollars", 0}}, "no cap"},   {json::object(), "no cap"},
      {{{"dollars", -3}}, "no cap"},         {{{"dollars", "5"}}, "no cap"}, {{{"dollars", 1e30}}, ""},
  };
  for (const auto& [budget, want] : dollars) {
    const std::string got = budget_dollars_text(budget);
    // An empty want marks the row whose digits are not pinned: 1e30 only has to produce a text
    // ending in " a day".
    if (want.empty()) {
      EXPECT_TRUE(got.ends_with(" a day")) << got;
    } else {
      EXPECT_EQ(got, want) << budget.dump();
    }
  }
  // Minutes must be whole, so 1.5 is treated as no cap instead of being rounded to 1 or 2.
  const std::pair<json, std::string> minutes[] = {
      {{{"minutes", 90}}, "90 min a day"}, {{{"minutes", 0}}, "no cap"}, {{{"minutes", 1.5}}, "no cap"},
      {json::object(), "no cap"},
  };
  for (const auto& [budget, want] : minutes) EXPECT_EQ(budget_minutes_text(budget), want) << budget.dump();
  // Small prices keep the digits they need, as 0.012 does, while whole amounts are padded to two
  // decimals. Zero is still a price here, unlike a zero cap.
  EXPECT_EQ(price_per_minute_text(0.012), "$0.012 a minute");
  EXPECT_EQ(price_per_minute_text(0.5), "$0.5 a minute");
  EXPECT_EQ(price_per_minute_text(2), "$2.00 a minute");
  EXPECT_EQ(price_per_minute_text(0), "$0.00 a minute");
}

// Solo's own 9 dollars and 77 minutes appear nowhere else in the data, so either text on the page
// would mean the project's budget was used. Zeta is listed before alpha to make the name order
// visible.
Canned budget_answers() {
  Canned c;
  c.answers["projects"] = json::array({
      {{"title", "Web <app>"}, {"name", "web"}, {"repos", {"acme/web", "acme/api"}}, {"budget", {{"dollars", 40}, {"minutes", 600}}}},
      {{"name", "solo"}, {"repos", {"acme/solo"}}, {"auto", true}, {"budget", {{"dollars", 9}, {"minutes", 77}}}},
  });
  c.answers["repos"] = json::array({{{"repo", "acme/<web>"}, {"budget", {{"dollars", 2.5}}}}});
  c.answers["backends"] = {{"backends", {{"zeta", {{"enabled", true}}}, {"alpha", {{"enabled", false}}}}},
                           {"compute", {{"m", {{"size", "medium"}, {"price_per_min", 0.02}}},
                                        {"l", {{"size", "large"}, {"price_per_min", 0.05}, {"enabled", false}}}}}};
  return c;
}

TEST(BudgetPage, PostSetsACapAndEverySectionRenders) {
  Canned c = budget_answers();
  c.answers["set_budget"] = json::object();
  // Form values arrive as strings, and the blank minutes must not turn into a cap of zero.
  const json fields = {{"do", "set_budget"}, {"repo", "acme/<web>"}, {"dollars", "2.5"}, {"minutes", ""}};
  const auto [status, page] = settings_page(c.ctx({"manage"}), "/settings/budget", fields, true);
  EXPECT_EQ(status, 200);
  // This has to stop the test on failure, because the next check reads calls.front(), which is
  // undefined on an empty list. Using front also requires set_budget to be the first call
  // recorded.
  ASSERT_TRUE(c.called("set_budget"));
  EXPECT_EQ(c.calls.front().second, (json{{"repo", "acme/<web>"}, {"dollars", "2.5"}})) << "a blank field is left out";
  EXPECT_TRUE(has(page, "<p class=ok>Daily cap set for acme/&lt;web&gt;.</p>")) << page;
  EXPECT_LT(page.find("Daily cap set"), page.find("Project budget")) << "the cap is set before the tables are read";
  EXPECT_TRUE(has(page, "<b>Web &lt;app&gt;</b>"));
  EXPECT_FALSE(has(page, "<app>") || has(page, "<web>"));
  EXPECT_TRUE(has(page, "$40.00 a day"));
  EXPECT_TRUE(has(page, "600 min a day"));
  EXPECT_TRUE(has(page, "<span class=dim>its repo's own cap</span>"));
  EXPECT_FALSE(has(page, "$9.00 a day") || has(page, "77 min")) << "a one-repo project shows its repo's cap";
  EXPECT_TRUE(has(page, "aria-label=\"Dollars a day for acme/&lt;web&gt; (0: no cap)\""));
  EXPECT_LT(page.find("<b>alpha</b>"), page.find("<b>zeta</b>")) << "backends by name";
  EXPECT_LT(page.find("large"), page.find("medium")) << "size classes by key";
  EXPECT_TRUE(has(page, "$0.02 a minute"));
  // The canned answer has no compute_on key, so a missing key must count as on.
  EXPECT_FALSE(has(page, "is off for this tenant"));

  // Another action runs nothing; a GET runs nothing either.
  Canned idle = budget_answers();
  // These calls share one Canned, so its record covers them together. The first has the wrong
  // action; the second repeats the fields that worked above and changes only the post flag.
  budget_settings(idle.ctx({"manage"}), {{"do", "set_secret"}, {"repo", "x"}}, true);
  budget_settings(idle.ctx({"manage"}), fields, false);
  EXPECT_FALSE(idle.called("set_budget"));
  // This goes through settings_page because the 403 is expected from there, before the form is
  // handled.
  EXPECT_EQ(settings_page(idle.ctx({"read"}), "/settings/budget", fields, true).first, 403);
  EXPECT_FALSE(idle.called("set_budget")) << "a reader never reaches the form";
}

TEST(BudgetPage, ComputeOffAndFailuresStayInTheirSection) {
  Canned c = budget_answers();
  // Size m is switched on explicitly while compute as a whole is off, so the later chip check
  // proves that the tenant's switch wins over a class's own.
  c.answers["backends"]["compute_on"] = false;
  c.answers["backends"]["compute"]["m"]["enabled"] = true;
  c.failures["set_budget"] = "no repo <named> x";
  c.failures["projects"] = "projects <down>";
  const std::string page = budget_settings(c.ctx({"manage"}), {{"do", "set_budget"}, {"repo", "x"}}, true);
  EXPECT_TRUE(has(page, "<p class=err>no repo &lt;named&gt; x</p>")) << page;
  EXPECT_TRUE(has(page, "<p class=err>projects &lt;down&gt;</p>"));
  // A failed read must not look like an empty list.
  EXPECT_FALSE(has(page, "No project yet."));
  EXPECT_TRUE(has(page, "Each repo's cap a day")) << "the other sections still render";
  EXPECT_TRUE(has(page, "is off for this tenant: its checks run on its own backends only."));
  EXPECT_FALSE(has(page, chip_html("green", "on") + "</td></tr></tbody></table><p class=dim>The operator"));
  // Only the text from the compute heading on is searched, so a chip for an enabled backend higher
  // up cannot fail the check. The assert comes first because substr throws when given npos.
  const size_t compute = page.find("Halvorix compute</");
  ASSERT_NE(compute, std::string::npos);
  EXPECT_FALSE(has(page.substr(compute), chip_html("green", "on"))) << "every size class is off";

  // Empty project and repo lists sit beside a failed backends read, which feeds two sections.
  Canned down;
  down.answers["projects"] = json::array();
  down.answers["repos"] = json::array();
  down.failures["backends"] = "backends <gone>";
  const std::string twice = budget_settings(down.ctx({"manage"}), json::object(), false);
  const std::string err = "<p class=err>backends &lt;gone&gt;</p>";
  const size_t first = twice.find(err);
  // Without this stop, npos + 1 would wrap to 0 and the second search would start from the top
  // again.
  ASSERT_NE(first, std::string::npos) << twice;
  EXPECT_NE(twice.find(err, first + 1), std::string::npos) << "shown under both headings";
  EXPECT_TRUE(has(twice, "No project yet."));
  EXPECT_TRUE(has(twice, "No repos registered."));
}

}  // namespace
}  // namespace halvorix::ui
