// The pages whose operations a later build answers say so in one line and
// never fail; the releases page, its series and its figures; the tenant
// backends page's rows.

#include <gtest/gtest.h>

#include "ui/later/releases_page.hpp"
#include "ui/machines/backends_page.hpp"
#include "ui/page_router.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Checks the pages through their entry points, page_router, releases_page, backends_page and
// settings_page, and the small cell and text helpers directly. Canned answers stand behind each
// context, and the scopes given to ctx decide which buttons or pages a viewer gets. Here five
// paths go through the router with nothing but an empty project list behind them; each must answer
// 200 with exactly one dim line and no error.
TEST(LaterPages, EachSaysWhatALaterBuildShowsInOneLine) {
  Canned c;
  c.answers["projects"] = json::array();
  for (const char* path : {"/waste", "/spend", "/cost", "/flow", "/unshipped"}) {
    auto page = page_router(c.ctx(), path, json::object(), false);
    // Stops the test when the router knows no such path, because the next lines dereference page.
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->first, 200) << path;
    EXPECT_EQ(count_of_text(page->second, "<p class=\"dim later\">"), 1u) << path;
    EXPECT_FALSE(has(page->second, "class=err")) << path;
  }
}

TEST(LaterPages, ReleasesSeriesAndMedian) {
  // The named part goes up by one and the parts after it become 0, keeping the length: 0.5.3 gives
  // 0.6.0. A series of one part gains a second for minor, so 2 gives 2.1. A part that is not a
  // number gives no result.
  EXPECT_EQ(next_series("0.5", "minor"), "0.6");
  EXPECT_EQ(next_series("0.5", "major"), "1.0");
  EXPECT_EQ(next_series("2", "minor"), "2.1");
  EXPECT_EQ(next_series("2", "major"), "3");
  EXPECT_EQ(next_series("0.5.3", "minor"), "0.6.0");
  EXPECT_FALSE(next_series("0.x", "minor"));
  Canned c;
  // With four times the median is the mean of the middle two: 120 and 180 give 150 seconds, or 2m
  // 30s. The mean of all four would be 240.
  c.answers["releases"] = json{
      {"engine", "1.2<3>"},
      {"releases", {{{"commit", "abcdef0123"}, {"to", "main"}, {"landed_to_live_secs", 60}, {"changes", {4, 5}}},
                    {{"landed_to_live_secs", 120}}, {{"landed_to_live_secs", 180}}, {{"landed_to_live_secs", 600}}}},
      {"series", {{{"name", "app"}, {"repo", "a/b"}, {"from", "rel"}, {"series", "0.5"}}}}};
  const std::string html = releases_page(c.ctx({"manage"}), json::object(), false);
  EXPECT_TRUE(has(html, "Halvorix 1.2&lt;3&gt;"));
  EXPECT_TRUE(has(html, "2m 30s"));  // the median of 60, 120, 180 and 600
  // The button offers the next minor step of the series 0.5, and only to a viewer who may manage:
  // admin alone does not get it.
  EXPECT_TRUE(has(html, "<button class=btn>Start 0.6</button>"));
  EXPECT_TRUE(has(html, "#4, #5"));
  EXPECT_FALSE(has(releases_page(c.ctx({"admin"}), json::object(), false), "Start 0.6"));
  // The page swaps the failure for its own sentence.
  Canned down;
  down.failures["releases"] = "boom";
  EXPECT_TRUE(has(releases_page(down.ctx(), json::object(), false), "This install does not report its releases yet"));
}

TEST(LaterPages, TenantBackendsRows) {
  // Both ends of the range are words, not numbers: 0 reads headroom and 4294967295, the largest
  // 32-bit unsigned value, reads not capped.
  EXPECT_EQ(capacity_cell(json{{"capacity", 0}}), "<span class=dim>headroom</span>");
  EXPECT_EQ(capacity_cell(json{{"capacity", 4294967295ull}}), "<span class=dim>not capped</span>");
  EXPECT_EQ(capacity_cell(json{{"capacity", 8}}), "8");
  // 59.5 seconds must not be cut to 59s, and a negative latency is held at 0.
  EXPECT_TRUE(has(accept_cell(json{{"accept", {{"accept", "now"}, {"start_latency", 59.5}}}}), "starts in 1m 0s"));
  EXPECT_TRUE(has(accept_cell(json{{"accept", {{"accept", "now"}, {"start_latency", -3}}}}), "starts in 0s"));
  const auto row = own_backend_row(json{{"backend", "b\"<"}, {"enabled", true}}, json::object(), true, {"a/b"});
  EXPECT_EQ(row[6], "this machine");
  EXPECT_TRUE(has(row[7], "value=\"b&quot;&lt;\"") && has(row[7], "<option value=\"a/b\">a/b</option>"));
  EXPECT_EQ(size_class_row(json{{"size", "large"}, {"price_per_min", 0.012}})[1], "$0.0120/min");
  // With no details at all, each gap in the sentence is filled by a phrase of its own.
  EXPECT_EQ(capacity_note(json{{"backend", "x"}, {"capacity_detail", json::object()}}),
            "<p class=dim><b>x</b>: no limit known at once, of no limit known yet (the provider's refusal sets it) the "
            "account's limits allow</p>");
  Canned c;
  // The only backend has another owner, so it is listed while the tenant's own section reads as
  // empty.
  c.answers["capacity"] = json{{"backends", {{{"owner", "halvorix"}, {"backend", "box"}, {"size", "small"}}}}};
  c.answers["jobs"] = json::array({{{"state", "running"}, {"backend", "box"}, {"move", "x"}, {"repo", "a/b"}}});
  const std::string page = backends_page(c.ctx({"manage"}), json{{"do", "enable"}}, false);
  EXPECT_TRUE(has(page, "This tenant has no backends of its own."));
  EXPECT_TRUE(has(page, "<td>Halvorix compute</td>") || has(page, ">Halvorix compute<"));
  EXPECT_FALSE(c.called("backend_enable"));  // a GET acts on nothing
}

TEST(LaterPages, SettingsByRoleAndLadders) {
  // A step that repeats the one before gets the word again, and an owner step hands over to a
  // person.
  EXPECT_EQ(ladder_text(json::array({{{"name", "fix"}}, {{"name", "fix"}}, {{"owner", true}}})),
            "Any agent fixes it, then any agent fixes it again, then a person takes it.");
  EXPECT_EQ(ladder_text(json::array({{{"name", "fix"}, {"agent", "fixer"}}})), "fixer fixes it.");
  EXPECT_EQ(ladder_text(json::array()), "<span class=dim>nothing: it waits for a person</span>");
  Canned c;
  c.answers["tenant"] = json{{"tenant", "acme"}, {"title", "<A>"}};
  c.answers["repos"] = json::array({{{"repo", "a/b"}, {"paused", true}, {"shadow", true}, {"agents", true},
                                     {"config", "branch"}, {"config_branch", "ci"},
                                     {"config_drift", {{{"target", "main"}, {"files", {"x.yaml"}}}}}}});
  c.answers["ladders"] = json::array();
  c.answers["tenant_title"] = json::object();
  // The title is only spaces, so it is trimmed and sent as an empty text rather than left out.
  auto [status, html] = settings_page(c.ctx({"manage"}), "/settings", json{{"do", "tenant_title"}, {"title", "  "}}, true);
  EXPECT_EQ(status, 200);
  // front is the first call of all, so the save ran before the page read its data again.
  EXPECT_EQ(c.calls.front().second, (json{{"title", ""}}));
  EXPECT_TRUE(has(html, "<p class=ok>Saved the name.</p>"));
  EXPECT_TRUE(has(html, "value=\"&lt;A&gt;\""));
  EXPECT_TRUE(has(html, "paused</span><span class=\"v v-wait\">shadow</span><span class=\"v v-red\">config drift"));
  EXPECT_TRUE(has(html, "<span class=dim>no CI config file read yet</span>"));
  // The same viewer is refused by status and told the role; the setup page further down opens even
  // for read.
  auto [refused, page] = settings_page(c.ctx({"operate"}), "/settings/budget", json::object(), false);
  EXPECT_EQ(refused, 403);
  EXPECT_TRUE(has(page, "You are signed in as a Developer."));
  EXPECT_EQ(settings_page(c.ctx({"read"}), "/settings/setup", json::object(), false).first, 200);
}

}  // namespace
}  // namespace halvorix::ui
