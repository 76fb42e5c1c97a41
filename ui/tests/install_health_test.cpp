// The console's Health page over canned answers: its figures and Status,
// each tenant's loop, the install's alarms by name with how long the
// tripwire has tracked them, the incidents newest first, webhooks and the
// shared services seen once.

#include <gtest/gtest.h>

#include "ui/operator/install_health_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Renders the page from canned answers and compares pieces of the HTML exactly. health_ctx sets
// the version, tenants and clock and borrows the fixture's op; health_row_of then picks one row
// out of what health_table_rows cuts from the page. Where tenants need different health answers, a
// test wraps the op in a lambda that looks at the tenant argument and passes the rest to the
// fixture. Ages are counted back from this constant, so a time of kHealthNow - 30 reads 30s ago.
constexpr uint64_t kHealthNow = 1'700'000'000;

// The inner HTML of every body cell, row by row, of every table.
std::vector<std::vector<std::string>> health_table_rows(const std::string& html) {
  std::vector<std::vector<std::string>> rows;
  // A row counts only when a td follows its tr at once, so header rows of th cells are passed
  // over.
  for (size_t tr = html.find("<tr><td"); tr != std::string::npos; tr = html.find("<tr><td", tr + 1)) {
    const size_t end = html.find("</tr>", tr);
    std::vector<std::string> cells;
    // find gives npos, the largest size_t, when no cell is left, so the bound on end also stops
    // the loop there.
    for (size_t td = html.find("<td", tr); td < end; td = html.find("<td", td + 1)) {
      // The first closing tag ends the cell, so a table nested in a cell would cut it short.
      const size_t open = html.find('>', td) + 1, close = html.find("</td>", open);
      cells.push_back(html.substr(open, close - open));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The nth row whose first cell holds `first`; empty when there is none.
std::vector<std::string> health_row_of(const std::string& html, std::string_view first, size_t nth = 0) {
  // nth-- runs only on a row that matched, so it counts matches, not rows: with nth 1 the first
  // match takes it to 0 and the second is returned.
  for (auto& row : health_table_rows(html))
    if (!row.empty() && row[0].find(first) != std::string::npos && nth-- == 0) return row;
  return {};
}

using Cells = std::vector<std::string>;

// Calls made through the borrowed op still land in c, so c must outlive the result.
OperatorCtx health_ctx(Canned& c, std::vector<std::string> tenants) {
  OperatorCtx ctx;
  ctx.op = c.ctx().op;
  ctx.version = "9.9<9";
  ctx.tenants = std::move(tenants);
  ctx.now = kHealthNow;
  return ctx;
}

TEST(InstallHealth, NoTenantAndEveryOpFailingStillDrawsThePage) {
  Canned c;
  c.failures["host_alarms"] = "down <now>";
  c.failures["incidents"] = "down";
  const std::string html = install_health_page(health_ctx(c, {}), json::object());
  EXPECT_FALSE(c.called("health"));
  EXPECT_FALSE(has(html, "down")) << "no error text is shown";
  EXPECT_FALSE(has(html, "<form")) << "the page has no form";
  EXPECT_TRUE(has(html, "9.9&lt;9"));
  EXPECT_TRUE(has(html, "0 kinds") && has(html, "0 kept") && has(html, "unknown"));
  EXPECT_TRUE(has(html, "<span class=\"v v-green\">on time</span>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-green\">not paused</span>"));
  EXPECT_TRUE(has(html, "no update adopted work yet"));
  for (std::string_view empty : {"No tenant is served here yet.", "Nothing of the install's is firing.", "No incident yet.",
                                 "No repo has a webhook.", "No backend declares a shared service."})
    EXPECT_TRUE(has(html, empty)) << empty;
  // The panels in the page's order, the budget's and heals' places kept.
  size_t at = 0;
  // Each search starts at the heading found last, so one that moved ahead of its neighbour gives
  // npos.
  for (std::string_view head : {">Status<", ">Loops<", ">The install's alarms<", ">Incidents<", ">Webhooks<",
                                ">Forge budget<", ">Services<", ">Heals<"}) {
    const size_t next = html.find(head, at);
    ASSERT_NE(next, std::string::npos) << head;
    at = next;
  }
}

TEST(InstallHealth, StatusLoopsAndAlarmsOverTwoTenants) {
  Canned c;
  // Seven records, four names: backend.down three times, decisions.slow twice, the capitalised one
  // with a trailing space, and the record with no name. The repeated subject b and the number
  // among the tenants must not show in the row.
  c.answers["host_alarms"] = json::array({
      {{"name", "backend.down"}, {"subject", "b"}, {"detail", "first <says>"}, {"tenants", {"t2", "t1", 7}}},
      {{"name", "decisions.slow"}, {"detail", "3s a decision"}},
      {{"name", "decisions.slow"}, {"detail", "second"}},
      {{"name", "Decisions.slow "}},
      {{"name", "backend.down"}, {"subject", "a"}, {"tenants", {"t1"}}},
      {{"name", "backend.down"}, {"subject", "b"}},
      {{"subject", "x"}},
  });
  // The open incidents on b began 100 and 7200 seconds ago, and the earlier one gives the 2h ago
  // expected below.
  c.answers["incidents"] = json::array({
      {{"since", kHealthNow - 100}, {"backend", "b"}, {"display", "B box"}},
      {{"since", kHealthNow - 7200}, {"backend", "zz"}, {"display", "b"}},
      {{"since", kHealthNow - 90000}, {"cleared", kHealthNow - 10}, {"backend", "b"}},
      {{"since", "early"}, {"backend", "a"}, {"cleared", nullptr}},
  });
  // t1 failed; t2 and t3 adopt at the same time: the later tenant wins.
  c.failures["health"] = "no loop";
  OperatorCtx ctx = health_ctx(c, {"t1"});
  const std::string one = install_health_page(ctx, json::object());
  EXPECT_EQ(health_row_of(one, "<b>t1</b>"), (Cells{"<b>t1</b>", "0", "never", "0", "none", "none"}))
      << "a failed health still has its loop row";

  c.failures.erase("health");
  // errors is keyed by repo, so one key reads 1 repo; stuck is an object where a list is expected
  // and reads none.
  const json t2 = {{"passes", 12},
                   {"last_pass", kHealthNow - 30},
                   {"running", 2},
                   {"errors", {{"acme/app", "boom"}}},
                   {"stuck", json::object()},
                   {"pause", {{"paused", true}, {"for_secs", 90}, {"staged", "1.2<"}, {"running", {1, 2}}}},
                   {"adoption", {{"at", kHealthNow - 60}, {"engine", "1.1"}, {"adopted", json::array()}}}};
  // The mirror of t2: errors is a list and reads none, stuck is a list and its two entries count.
  const json t3 = {{"errors", json::array({1, 2})},
                   {"stuck", {1, 2}},
                   {"pause", json::object()},
                   {"adoption",
                    {{"at", kHealthNow - 60},
                     {"engine", "1.2<"},
                     {"adopted", {{{"cancelled", true}}, {{"cancelled", "true"}}, json::object()}}}}};
  std::vector<std::pair<std::string, json>> per_tenant{{"t2", t2}, {"t3", t3}};
  ctx = health_ctx(c, {"t2", "t3"});
  // The fixture's answers are keyed by op alone, so tenants are told apart here. per_tenant and c
  // are captured by reference and must live until the page is drawn.
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    if (op == "health")
      for (const auto& [name, answer] : per_tenant)
        if (args.value("tenant", "") == name) return answer;
    return c.ctx().op(op, args);
  };
  const std::string html = install_health_page(ctx, json::object());
  // Figures: seven records of four names; two of four incidents open.
  EXPECT_TRUE(has(html, "<div class=\"fig\">7</div><span class=\"delta\">4 kinds</span>"));
  EXPECT_TRUE(has(html, "4 kept"));
  // Status.
  EXPECT_TRUE(has(html, "<span class=\"v v-red\">slow</span> 3s a decision"));
  // for_secs 90 reads 1m 30s. The pause object of t3 lacks paused, and its line says an update is
  // staged instead.
  EXPECT_TRUE(has(html, "<b>t2</b>: paused for 1m 30s, staged 1.2&lt;, 2 running<br><b>t3</b>: an update is staged"));
  // Three checks were adopted, but only the boolean true counts as run again; the text "true" and
  // the missing field do not.
  EXPECT_TRUE(has(html, "1.2&lt; 1m ago: 3 checks in flight, 1 run again"));
  // Loops: one repo in error, the other answers' wrong kinds read as none.
  EXPECT_EQ(health_row_of(html, "<b>t2</b>"),
            (Cells{"<b>t2</b>", "12", "30s ago", "2", "<span class=\"v v-red\">1 repo</span>", "none"}));
  EXPECT_EQ(health_row_of(html, "<b>t3</b>"), (Cells{"<b>t3</b>", "0", "never", "0", "none", "<span class=\"v v-red\">2 stuck</span>"}));
  // Alarms: the nameless group first, then by name; the open incidents on
  // b (by backend and by display) give Since, the ended one does not.
  const size_t nameless = html.find("<code></code>"), down = html.find("<code>backend.down</code>");
  // A missing group would be npos, which could satisfy the comparison below, so both are checked
  // first.
  ASSERT_NE(nameless, std::string::npos);
  ASSERT_NE(down, std::string::npos);
  EXPECT_LT(nameless, down);
  EXPECT_EQ(health_row_of(html, "<code></code>"), (Cells{"<code></code>", "1", "not tracked", "x", "<span class=why></span>", ""}));
  const Cells down_row = health_row_of(html, "<code>backend.down</code>");
  // The first cell is compared with itself because only the others matter; the empty test keeps
  // down_row[0] from reading an empty vector.
  EXPECT_EQ(down_row, (Cells{down_row.empty() ? "" : down_row[0], "3", "2h ago", "a, b",
                             "<span class=why>first &lt;says&gt;</span>", "t1, t2"}));
  // Names group byte for byte: case and the trailing space keep this one apart from
  // decisions.slow.
  EXPECT_TRUE(has(html, "<code>Decisions.slow </code>"));
}

TEST(InstallHealth, IncidentsWebhooksAndServices) {
  Canned c;
  c.answers["host_alarms"] = json::array();
  // Given out of order on purpose. The cleared one repeats t2 and mixes numbers into affected and
  // sigs; its row lists t1 and t2 once each and joins only the texts.
  c.answers["incidents"] = json::array({
      {{"since", kHealthNow - 30}, {"display", "thirty"}},
      {{"display", "none <i>"}},
      {{"since", kHealthNow - 10}, {"cleared", kHealthNow - 5}, {"display", "ten"}, {"cleared_by", "ops"},
       {"affected", {{{"tenant", "t2"}}, {{"tenant", "t1"}}, {{"tenant", "t2"}}, {{"tenant", 3}}}},
       {"sigs", {"a", 1, "b"}}},
  });
  // t1 says db on B is up and t2 says it is down, so the row shows whose report is kept.
  std::vector<std::pair<std::string, json>> per_tenant{
      {"t1",
       {{"webhooks",
         {{"z/repo", {{"error", "401 <bad>"}, {"registered", true}, {"last_delivery", kHealthNow - 120}}},
          {"a/repo", {{"error", ""}, {"registered", false}, {"last_delivery", 0}}}}},
        {"services",
         {{{"service", "db"}, {"backend", "B"}, {"up", true}, {"at", kHealthNow - 5}, {"restarts", 2}, {"why", "first"}},
          {{"service", "db"}, {"backend", "C"}}}}}},
      {"t2",
       {{"webhooks", json::array()},
        {"services", {{{"service", "db"}, {"backend", "B"}, {"up", false}, {"why", "second"}}}}}},
  };
  OperatorCtx ctx = health_ctx(c, {"t1", "t2"});
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    if (op == "health")
      for (const auto& [name, answer] : per_tenant)
        if (args.value("tenant", "") == name) return answer;
    return c.ctx().op(op, args);
  };
  const std::string html = install_health_page(ctx, json::object());
  // Newest first, the one without `since` last; two open of three kept.
  const size_t ten = html.find("<code>ten</code>"), thirty = html.find("<code>thirty</code>"),
               none = html.find("<code>none &lt;i&gt;</code>");
  ASSERT_TRUE(ten != std::string::npos && thirty != std::string::npos && none != std::string::npos);
  EXPECT_LT(ten, thirty);
  EXPECT_LT(thirty, none);
  EXPECT_TRUE(has(html, "3 kept"));
  // It began 10 seconds ago and was cleared 5 seconds ago, so it lasted 5s; the open one below is
  // measured up to now.
  EXPECT_EQ(health_row_of(html, "<span class=\"v v-green\">cleared</span> 10s ago"),
            (Cells{"<span class=\"v v-green\">cleared</span> 10s ago", "5s ago", "5s", "<code>ten</code>", ", t1, t2",
                   "<span class=why>a ; b</span>", "ops"}));
  EXPECT_EQ(health_row_of(html, "<span class=\"v v-red\">open</span> 30s ago"),
            (Cells{"<span class=\"v v-red\">open</span> 30s ago", "paused", "30s", "<code>thirty</code>", "",
                   "<span class=why></span>", ""}));
  // 472222 hours take 1699999200 of the 1700000000 seconds, and the 800 left are 13 minutes. at
  // throws on a missing row instead of reading past its end.
  EXPECT_EQ(health_row_of(html, "<span class=\"v v-red\">open</span> never").at(2), "472222h 13m") << "counted from 0";
  EXPECT_FALSE(has(html, "<form")) << "no incident is cleared from here";
  // Webhooks by repo in key order, after the loop rows; error beats
  // registered; 0 is never.
  EXPECT_EQ(health_row_of(html, "<b>t1</b>", 1),
            (Cells{"<b>t1</b>", "a/repo", "<span class=\"v v-wait\">not registered</span>", "never", "<span class=why></span>"}));
  // Match 0 for t1 is its loop row, so its webhooks are matches 1 and 2.
  EXPECT_EQ(health_row_of(html, "<b>t1</b>", 2), (Cells{"<b>t1</b>", "z/repo", "<span class=\"v v-red\">error</span>", "2m ago",
                                                "<span class=why>401 &lt;bad&gt;</span>"}));
  // Services: (B, db) once, as t1 reports it; (C, db) its own row.
  EXPECT_EQ(health_row_of(html, "<b>db</b>", 0),
            (Cells{"<b>db</b>", "B", "<span class=\"v v-green\">up</span>", "5s ago", "2", "<span class=why>first</span>"}));
  EXPECT_EQ(health_row_of(html, "<b>db</b>", 1),
            (Cells{"<b>db</b>", "C", "<span class=\"v v-red\">down</span>", "never", "0", "<span class=why></span>"}));
  // A third row would mean that t2's report of db on B was added beside t1's.
  EXPECT_TRUE(health_row_of(html, "<b>db</b>", 2).empty());
}

}  // namespace
}  // namespace halvorix::ui
