// The operator console's frame over canned answers: its router and rail,
// the setup alert, the bar's tenant picker, and the Tenants page's rows.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "ui/cost/span_tabs.hpp"
#include "ui/operator/operator_backends_page.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/operator/operator_setup_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Drives the operator console's page functions with scripted answers and checks the HTML text they
// return. A test builds an OperatorCtx, the page calls ctx.op with an operation name and JSON
// arguments, and the JSON or failure that comes back ends up as markup. This helper takes op from
// the Canned fixture, so a test can change c.answers or c.failures between two renders with the
// same context; c therefore has to outlive the context. Other tests assign their own lambda to op.
// The fixed now keeps ages and expiry texts stable, and the tenant "b c<" exercises both URL and
// HTML escaping.
OperatorCtx operator_ctx(Canned& c) {
  OperatorCtx ctx;
  ctx.op = c.ctx().op;
  ctx.who = "build admin";
  ctx.version = "9.9.9";
  ctx.tenants = {"acme", "b c<"};
  ctx.csrf = "tok";
  ctx.now = 1'700'000'000;
  return ctx;
}

TEST(OperatorFrame, RouterRailAlertAndBar) {
  Canned c;
  c.answers["host_setup_checklist"] = json{{"red", 1}};
  // A title of two spaces counts as no title: the picker shows the tenant's name for "b c<" and
  // leaves out the title attribute. The ampersand in the first title has to come out escaped.
  c.answers["tenants"] = json::array({{{"tenant", "acme"}, {"title", "Acme & Co"}}, {{"tenant", "b c<"}, {"title", "  "}}});
  c.answers["host_alarms"] = json::array();
  const OperatorCtx ctx = operator_ctx(c);
  // The bare console path, with or without its slash, leads to the Health page, so the rail marks
  // Health as current for all three.
  for (std::string_view p : {"/operator", "/operator/", "/operator/health"}) {
    auto page = operator_router(ctx, p, json::object());
    ASSERT_TRUE(page) << p;
    EXPECT_TRUE(has(page->second, "<a href=\"/operator/health\" aria-current=page>Health</a>"));
  }
  // Matching is exact: the slash accepted after /operator is refused after /operator/health, and a
  // shared prefix such as /operatorx is not enough. Setup and Backends give no page from this
  // router either; the tests below call their page functions directly.
  for (std::string_view p : {"/operator/health/", "/operator//health", "/operator/setup", "/operator/backends", "/operatorx"})
    EXPECT_FALSE(operator_router(ctx, p, json::object())) << p;
  const std::string html = operator_router(ctx, "/operator/health", json::object())->second;
  EXPECT_TRUE(has(html, "<b>Setup: 1 thing needs attention.</b> <a href=\"/operator/setup\">See what and fix it</a>"));
  // The tenant's name moves to the title attribute because the link text shows its display title
  // instead.
  EXPECT_TRUE(has(html, "<a href=\"/operator/view/acme/\" title=\"acme\">View as Acme &amp; Co</a>"));
  // The same name is encoded twice in different ways: percent-encoded in the path (b%20c%3C) and
  // HTML-escaped in the text (b c&lt;).
  EXPECT_TRUE(has(html, "<a href=\"/operator/view/b%20c%3C/\">View as b c&lt;</a>"));
  // The avatar takes the initials of ctx.who, so "build admin" gives BA.
  EXPECT_TRUE(has(html, "<span class=avatar aria-hidden=true>BA</span>"));
  EXPECT_TRUE(has(html, "<a href=\"/operator/developer\">Developer</a><a href=\"/operator/health\" aria-current=page>"));
  EXPECT_TRUE(has(html, "name=csrf value=\"tok\""));
  // The checklist still answers red 1 here, yet the Setup page's own shell leaves the alert out,
  // since the alert would link to the page already open.
  const std::string setup = *operator_page_shell(ctx, "/operator/setup", "<p>x</p>");
  EXPECT_FALSE(has(setup, "Setup: 1 thing"));
  EXPECT_TRUE(has(setup, "<a href=\"/operator/setup\" aria-current=page>Setup</a>"));
  // A floating-point count is not accepted as a count, so 2.0 gives no alert at all rather than
  // one for 2 things.
  c.answers["host_setup_checklist"] = json{{"red", 2.0}};
  EXPECT_EQ(setup_progress_alert(operator_ctx(c)), "");
  // The nav goes in before the first bar-end marker and is inserted once; the second marker in the
  // same text stays as it was.
  EXPECT_EQ(operator_bar_end("a<div class=bar-end>b<div class=bar-end>"),
            "a" + operator_mode_nav(false, "/") + "<div class=bar-end>b<div class=bar-end>");
  // 172801 seconds are two days and one second; the leftover second is dropped and does not round
  // up to a third day.
  EXPECT_EQ(due_in_days_text(1'700'000'000 + 172801, 1'700'000'000), "in 2 days");
}

TEST(OperatorFrame, TheTenantsPageFollowsTheLiveTenants) {
  // acme has both a row and an error, to show that a tenant's figures and its failure text can
  // stand in one table row.
  const json answer = {{"tenants", {{{"tenant", "acme"}, {"open_prs", 3}, {"spend_24h", 1'230'000}, {"share_permille", 5},
                                     {"starved", false}},
                                    {{"tenant", "gone"}, {"open_prs", 9}}}},
                       {"errors", {{"acme", "slow <x>"}}}};
  const auto row = tenant_overview_row("acme", answer);
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[1], "3");
  // A figure missing from the answer reads "unknown" and not 0, so a gap is not taken for a
  // measured zero.
  EXPECT_EQ(row[2], "unknown");
  // Money arrives in millionths of a dollar: 1'230'000 / 1'000'000 is $1.23.
  EXPECT_EQ(row[6], "$1.23");
  // A share of 5 permille is 0.5%. The running count is missing from the answer, so the text in
  // brackets says unknown.
  EXPECT_EQ(row[7], "0.5% (unknown running)");
  EXPECT_TRUE(has(row[8], "unknown</span> <span class=why>slow &lt;x&gt;</span>"));
  Canned c;
  // With the overview unread the page still draws a row per tenant, because the rows follow
  // ctx.tenants and the answer supplies the numbers.
  c.failures["install_overview"] = "down";
  const std::string page = install_overview_page(operator_ctx(c), json::object());
  EXPECT_TRUE(has(page, "The tenants' numbers could not be read: down"));
  EXPECT_EQ(count_of_text(page, "View as "), 3u);  // the lead's, and one row for each live tenant
  EXPECT_FALSE(has(page, "gone"));
}


// The page asks for capacity and jobs tenant by tenant and merges the results: capacity says which
// backends are shared, and jobs are then counted and sorted across tenants.
TEST(OperatorFrame, SharedQueueOverEveryTenant) {
  OperatorCtx ctx;
  ctx.now = 1'700'000'000;
  // No tenant: the figures read 0 and both tables are empty.
  std::string html = shared_queue_page(ctx, json::object());
  for (const char* text : {"from 0 tenants", ">none<", "on 0 backends", "Nothing waits for room.",
                           "Nothing runs on the shared compute."})
    EXPECT_TRUE(has(html, text)) << text;
  EXPECT_FALSE(has(html, "Not read"));

  ctx.tenants = {"acme", "b<", "down"};
  // The stub reads the tenant from the arguments of every call, so the page has to pass one with
  // both operations. "down" fails for both, which gives two separate error lines.
  ctx.op = [](std::string_view op, const json& args) -> Result<json> {
    const std::string tenant = args["tenant"];
    if (tenant == "down") return fail("`{}` is <off>", op);
    // Both tenants that answer report the same "pool" of kind compute, and a backend "mine" of
    // another kind. Running jobs on "mine" have to stay off this page.
    if (op == "capacity")
      return json{{"backends", {{{"kind", "compute"}, {"backend", "pool"}}, {{"kind", "own"}, {"backend", "mine"}}}}};
    if (tenant == "acme")
      return json::array({{{"state", "queued"}, {"repo", "a/x"}, {"change", 42}, {"move", "topic"}, {"elapsed", 30},
                           {"position", 2}, {"detail", ""}, {"why", "no room"}},
                          {{"state", "running"}, {"backend", "pool"}, {"check", "lint"}, {"elapsed", 5}, {"expected", 60}},
                          {{"state", "running"}, {"backend", "mine"}, {"check", "own"}}});
    // These jobs cover the sort: a wait of 30 that ties with acme's, one with no wait given, and
    // the longest at 90.
    return json::array({{{"state", "queued"}, {"move", "m"}, {"elapsed", 30}}, {{"state", "queued"}},
                        {{"state", "queued"}, {"elapsed", 90}, {"detail", "waits"}}});
  };
  html = shared_queue_page(ctx, json::object());
  // A failed read names the tenant and keeps the operation's error text, escaped. The capacity
  // failure does not stop the jobs read for the same tenant.
  EXPECT_TRUE(has(html, "<p class=why>Not read: down: `capacity` is &lt;off&gt;</p><p class=why>Not read: down: `jobs`"));
  // 4 is acme's one queued job plus the three of "b<". "down" gave no answer, so it is left out of
  // the tenant count too.
  EXPECT_TRUE(has(html, "<div class=\"fig\">4</div><span class=\"delta\">from 2 tenants</span>"));
  // The longest wait is 90 seconds, written 1m 30s, and the figure's note names the tenant it
  // belongs to.
  EXPECT_TRUE(has(html, "<div class=\"val\">1m 30s</div><span class=\"delta\">b&lt;</span>"));
  // acme runs two checks, but the one on "mine" is not on shared compute, so 1 is left. "pool" is
  // reported by two tenants and counts as one backend.
  EXPECT_TRUE(has(html, "<div class=\"val\">1</div><span class=\"delta\">on 1 backend</span>"));
  EXPECT_FALSE(has(html, ">own<"));
  // Longest first; equal waits keep the tenants' order; no wait sorts last.
  const size_t b90 = html.find("waits</span>"), a30 = html.find("#42 topic"), b30 = html.find(">m<"),
               none = html.find("<b>b&lt;</b>", b30 + 1);
  EXPECT_LT(b90, a30);
  EXPECT_LT(a30, b30);
  EXPECT_LT(b30, none);
  EXPECT_TRUE(has(html, "<span class=why>no room</span>"));
  const auto running = running_unit_row("acme", json{{"backend", "pool"}, {"check", "lint"}, {"elapsed", 5}, {"expected", 60}});
  // The status cell joins the chip and the backend's name, and the expected 60 seconds read 1m 0s.
  EXPECT_EQ(running[4], chip_html("run", "running") + " pool");
  EXPECT_EQ(running[6], "1m 0s");
  // With no move the label keeps the space after the number, so the expected text ends in a blank.
  EXPECT_EQ(waiting_unit_row("a", json{{"change", 7}})[2], "#7 ");
}


TEST(OperatorFrame, InstallCostSumsEveryTenant) {
  OperatorCtx ctx;
  // The window comes from a query string, so days may be text or a number. Digits naming an
  // offered window are taken; signs, words, an empty text and a length that is not offered, such
  // as 14, fall back to 7.
  for (const auto& [days, want] : std::vector<std::pair<json, uint64_t>>{
           {"30", 30}, {30, 30}, {"+7", 7}, {"-7", 7}, {"abc", 7}, {"14", 7}, {"", 7}, {"1", 1}}) {
    const std::string html = install_cost_page(ctx, json{{"days", days}});
    EXPECT_TRUE(has(html, fmt::format("<a class=\"car front\" href=\"/operator/cost?days={}\">", want))) << days;
    // Comparing two booleans checks both directions: the singular "1 day" has to appear for a
    // window of 1 and be absent for the others.
    EXPECT_EQ(has(html, "over the last 1 day,"), want == 1) << days;
  }
  // No tenant: every figure $0.00 and the empty texts.
  std::string html = install_cost_page(ctx, json::object());
  EXPECT_EQ(count_of_text(html, ">$0.00<"), 4u);
  for (const char* text : {"No tenant is served here yet.", "Nothing ran in this window.", "No waste in this window."})
    EXPECT_TRUE(has(html, text)) << text;

  ctx.tenants = {"acme", "beta", "down"};
  // host_backends is answered before the tenant is looked at, because that call concerns the
  // install and need not carry a tenant.
  ctx.op = [](std::string_view op, const json& args) -> Result<json> {
    if (op == "host_backends") return json{{"compute", {{"Pool <1>", {{"id", "p1"}}}}}};
    if (args["tenant"] == "down") return fail("no <costs>");
    const bool acme = args["tenant"] == "acme";
    // The two tenants that answer return equal totals, so each expected sum is twice one answer.
    // The backends differ, with p1 for acme and zz for beta, while both report aa.
    return json{{"totals", {{"runs", 2}, {"hits", 1}, {"minutes", 30}, {"cost_actual", 1'000'000}, {"cost_reference", 500'000}}},
                {"waste", {{{"class", "flake"}, {"runs", 1}, {"minutes", 5}, {"cost_actual", 100'000}}}},
                {"by_backend", {{{"backend", acme ? "p1" : "zz"}, {"owner", "install"}, {"size", "small"}, {"runs", 2},
                                 {"cost_actual", 700'000}},
                                {{"backend", "aa"}, {"owner", "tenant"}, {"cost_reference", 700'000}}}},
                {"by_day", {{{"day", "2026-12-01"}, {"runs", 1}}, {{"day", "2026-12-03"}}, {{"day", "2026-12-02"}, {"minutes", 4}}}}};
  };
  html = install_cost_page(ctx, json::object());
  // Actual and reference cost are added: (1'000'000 + 500'000) * 2 is $3.00. Runs include cache
  // hits, (2 + 1) * 2 = 6, and the minutes are 30 * 2 = 60.
  EXPECT_TRUE(has(html, "<div class=\"fig\">$3.00</div><span class=\"delta\">6 runs, 60 machine minutes</span>"));
  // The waste class "flake" is shown as a sentence for readers, and its apostrophe is escaped like
  // other text.
  EXPECT_TRUE(has(html, "A confirmed flake&#39;s re-run"));
  EXPECT_FALSE(has(html, "<b>A confirmed flake"));
  // A tenant whose costs failed keeps its row with the error in it, so the total is not read as
  // covering that tenant.
  EXPECT_TRUE(has(html, "<b>down</b>"));
  EXPECT_TRUE(has(html, "<p class=err>no &lt;costs&gt;</p>"));
  // The display name comes from host_backends by matching its id with the backend's id; the raw id
  // stays beside it. zz has no match there and shows its id as the name.
  EXPECT_TRUE(has(html, "<b>Pool &lt;1&gt;</b> <code class=dim>p1</code>"));
  // Equal totals by backend name; the two days with something run, latest first.
  const size_t aa = html.find("<b>aa</b>"), p1 = html.find("<b>Pool"), zz = html.find("<b>zz</b>");
  EXPECT_LT(aa, p1);
  EXPECT_LT(p1, zz);
  // 2026-12-03 has neither runs nor minutes and is dropped. 2026-12-02 has minutes alone, which is
  // enough to keep it.
  EXPECT_FALSE(has(html, ">2026-12-03<"));
  EXPECT_LT(html.find(">2026-12-02<"), html.find(">2026-12-01<"));
  // The chosen window, 5, is not among the offered ones, so neither tab gets the front class. The
  // label for 1 is singular.
  EXPECT_EQ(operator_cost_days_tabs({1, 90}, 5), "<a class=\"car\" href=\"/operator/cost?days=1\">1 day</a>"
                                                 "<a class=\"car\" href=\"/operator/cost?days=90\">90 days</a>");
}


TEST(OperatorFrame, ShareRowsFairSlotsChangeLabelsAndElapsedOrder) {
  // Values close to a whole number snap to it: 2.96 is 0.04 away and reads 3, while 2.94 is 0.06
  // away and keeps its digits. Negative values read 0, and anything that is not a number,
  // including the text "3", reads none.
  const std::pair<json, std::string> fair[] = {{3, "3"},       {2.96, "3"},      {2.94, "2.94"}, {2.5, "2.5"},
                                               {1.0 / 3, "0.3333333333333333"}, {-2.0, "0"},   {"3", "none"},
                                               {nullptr, "none"}};
  for (const auto& [value, text] : fair) EXPECT_EQ(fair_slots_text(value), text) << value.dump();

  const json backends = json::array(
      {{{"name", "pool<"},
        {"tenants", json::array({{{"tenant", "acme"}, {"running", 1}, {"made", 4}},
                                 {{"tenant", "beta"}, {"running", 2}, {"fair_slots", 2.5}, {"made", 4},
                                  {"fair_made", 2}, {"waiting", true}},
                                 {{"tenant", "gamma"}, {"waiting", "true"}}})}},
       {{"name", "empty"}, {"tenants", json::array()}},
       {{"name", "none"}}});
  // The result is flat, with one row per backend and tenant pair. A backend with an empty tenant
  // list, or with no list, adds no row, so three tenants give three rows.
  const auto rows = share_rows(backends);
  ASSERT_EQ(rows.size(), 3u);
  // A missing fair_slots still prints "of a fair none", but a missing fair_made leaves the made
  // count bare.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"<b>pool&lt;</b>", "acme", "1 <span class=dim>of a fair none</span>",
                                               "4", ""}));
  EXPECT_EQ(rows[1][2], "2 <span class=dim>of a fair 2.5</span>");
  EXPECT_EQ(rows[1][3], "4 <span class=dim>of a fair 2</span>");
  EXPECT_EQ(rows[1][4], chip_html("wait", "waiting"));
  EXPECT_EQ(rows[2][4], "") << "a waiting flag that is a text shows no chip";
  EXPECT_TRUE(share_rows(json::array({{{"name", "x"}}})).empty());

  EXPECT_EQ(queue_change_label(json{{"change", 42}, {"move", "a<b"}}), "#42 a&lt;b");
  // A negative change number is treated like a missing one, so the label is the move alone.
  EXPECT_EQ(queue_change_label(json{{"change", -1}, {"move", "m"}}), "m");
  EXPECT_EQ(queue_change_label(json{{"move", "m"}}), "m");

  // "b" has no wait and "d" has one given as text; neither counts as a number.
  std::vector<std::pair<std::string, json>> units{
      {"a", {{"elapsed", 30}}}, {"b", json::object()}, {"c", {{"elapsed", 600}}}, {"d", {{"elapsed", "9"}}}};
  // Numeric waits go first, longest at the top, so c (600) comes before a (30). b and d follow in
  // the order they came in, which gives "cabd".
  elapsed_order(units);
  std::string order;
  for (const auto& u : units) order += u.first;
  EXPECT_EQ(order, "cabd");
}

TEST(OperatorFrame, InstallComputeRowsAndShares) {
  EXPECT_EQ(fair_share_text(2.97), "3");
  EXPECT_EQ(fair_share_text(2.5), "2.5");
  EXPECT_EQ(fair_share_text(0.04), "0");
  // The machine name is wrapped in a code tag only when digits follow the prefix, and the text
  // around it is still escaped.
  EXPECT_EQ(why_html("on halvorix-12 and halvorix-x <b>"),
            "on <code>halvorix-12</code> and halvorix-x &lt;b&gt;");
  EXPECT_EQ(compute_running_cell(json{{"running", 3}, {"slots", 4}}), "3 of 4");
  // With no slots value the cell explains that the machine's headroom sets the limit, so a missing
  // limit is not shown as 0.
  EXPECT_EQ(compute_running_cell(json{{"running", 3}}), "3 <span class=dim>by the machine's headroom</span>");
  // "later" is shown as busy, with the reason passed through the same machine-name markup as
  // why_html.
  EXPECT_EQ(compute_takes_cell(json{{"accept", {{"accept", "later"}, {"why", "full on halvorix-7"}}}}),
            chip_html("wait", "busy") + " <span class=why>full on <code>halvorix-7</code></span>");
  EXPECT_EQ(compute_takes_cell(json{{"enabled", false}}), chip_html("wait", "off"));
  // Being enabled does not prove that the backend takes work: without an accept answer the chip
  // says not read.
  EXPECT_EQ(compute_takes_cell(json{{"enabled", true}}), chip_html("wait", "not read"));
  const uint64_t now = 1'700'000'000;
  // Subtracting now % 86400 gives midnight UTC; the rest adds 13 hours, 5 minutes and 59 seconds.
  // The cell prints 13:05, so the seconds are cut and not rounded.
  const uint64_t reset = now - now % 86400 + 13 * 3600 + 5 * 60 + 59;
  // The cell is asked 600 seconds before the reset, hence 10m 0s. The unread key is present with
  // an empty text, and its presence is enough to draw the warning line.
  EXPECT_EQ(hourly_quota_cell(json{{"used", 1}, {"limit", 5}, {"left", 4}, {"resets_at", reset}, {"unread", ""}}, reset - 600),
            "1 of 5 used <span class=dim>4 left</span><br><span class=dim>resets in 10m 0s (at 13:05 UTC)</span>"
            "<br><span class=why>the provider's count did not read: </span>");
  // A null quota means the backend has none. A value of another wrong type, like the text below,
  // is drawn as a quota with zeros.
  EXPECT_EQ(hourly_quota_cell(json(), now), "<span class=dim>none</span>");
  EXPECT_EQ(hourly_quota_cell(json("odd"), now),
            "0 of 0 used <span class=dim>0 left</span><br><span class=dim>no job made here this hour</span>");
  const auto row = compute_backend_row(json{{"price_per_min", 1}, {"idle_cost_per_hour", -5}}, now);
  // A whole-number price is accepted and printed with four decimals.
  EXPECT_EQ(row[2], "$1.0000/min");
  EXPECT_EQ(row[8], "<span class=dim>by headroom</span>");
  // A price given as text leaves the cell empty, so no figure is invented from a value of the
  // wrong type.
  EXPECT_EQ(compute_backend_row(json{{"price_per_min", "1"}}, now)[2], "");

  Canned c;
  // An empty object is a successful read with no data: the figures fall back to 0 and the tables
  // to their empty texts, unlike the failed read at the end of this test.
  c.answers["host_backends"] = json::object();
  OperatorCtx ctx = operator_ctx(c);
  std::string html = install_compute_page(ctx, json::object());
  for (const char* text : {"checks on the install's backends, of 0 counted slots", "$0.00/h", "0 on",
                           "The install has no backends", "No tenant is served here yet.", "No tenant runs on or waits",
                           "CPU pressure 0% against 0%, so it takes 0 CPUs"})
    EXPECT_TRUE(has(html, text)) << text;
  EXPECT_EQ(count_of_text(html, "<code>halvorix call"), 1u);
  // The answer mixes full and sparse entries on purpose: b2 has just a name, beta lacks most of
  // its fields, and its waiting_for holds a number between two names.
  c.answers["host_backends"] = json{
      {"now",
       {{"backends", {{{"name", "b1"}, {"enabled", true}, {"running", 2}, {"slots", 4},
                       {"tenants", {{{"tenant", "acme"}, {"running", 2}, {"fair_slots", 2.0}, {"made", 1}, {"fair_made", 4}},
                                    {{"tenant", "beta"}, {"waiting", true}}}}},
                      {{"name", "b2"}}}},
        {"tenants", {{{"tenant", "acme"}, {"compute_on", true}, {"own", true}, {"fair_slots", 2.97}, {"waiting_for", json::array()}},
                     {{"tenant", "beta"}, {"waiting_for", {"b1", 3, "b2"}}}}},
        {"machine", {{"pressure", 83.6}, {"pressure_setpoint", 80}, {"takes", 6}, {"decision_secs", 0.26}}}}}};
  html = install_compute_page(ctx, json::object());
  // beta waits for two backends and still counts as 1; acme's empty waiting_for adds nothing.
  EXPECT_TRUE(has(html, "<div class=\"val\">1</div><span class=\"delta\">for a slot"));
  // The pressure is rounded to a whole percent, so 83.6 reads 84.
  EXPECT_TRUE(has(html, "CPU pressure 84% against 80%, so it takes 6 CPUs"));
  // 0.26 is rounded to one decimal. The limit the engine holds itself to is missing from the
  // answer and reads 0.0.
  EXPECT_TRUE(has(html, "Decisions take 0.3 s; it holds itself to 0.0 s."));
  EXPECT_TRUE(has(html, chip_html("green", "on") + " <span class=dim>the operator's own: customers first</span>"));
  // The number 3 in waiting_for is skipped and the two names around it are joined.
  EXPECT_TRUE(has(html, ">b1, b2<"));
  EXPECT_TRUE(has(html, "2 <span class=dim>of a fair 2</span>"));
  EXPECT_TRUE(has(html, "1 <span class=dim>of a fair 4</span>"));
  // beta has neither running nor fair_slots on b1, so its cell falls back to 0 and none.
  EXPECT_TRUE(has(html, "0 <span class=dim>of a fair none</span>"));
  // b1 is repeated in the first cell of two rows, one for acme and one for beta.
  EXPECT_EQ(count_of_text(html, "<b>b1</b></td>"), 2u);
  // The command offered depends on the present state: acme has compute on and gets the command
  // that turns it off, while beta has no compute_on and gets the offer to turn it on.
  EXPECT_TRUE(has(html, "halvorix call set_compute --tenant acme --on=false"));
  EXPECT_TRUE(has(html, "Turn Halvorix compute on for beta"));
  c.failures["host_backends"] = "no <home>";
  html = install_compute_page(ctx, json::object());
  EXPECT_TRUE(has(html, "<p class=err>no &lt;home&gt;</p>"));
  // When host_backends fails, the error takes the place of the sections, and the controls go with
  // them because the state they would act on is unknown.
  EXPECT_FALSE(has(html, "Controls"));
}


TEST(OperatorFrame, ReleasesChannelSwapsAndAdoption) {
  EXPECT_EQ(utc_minute_text(0), "1970-01-01 00:00 UTC");
  // A leap day in a year divisible by 400 checks the calendar arithmetic, since most century years
  // have no 29 February.
  EXPECT_EQ(utc_minute_text(951'782'400), "2000-02-29 00:00 UTC");
  EXPECT_EQ(seconds_cell(json{{"pause_secs", 2}}, "pause_secs"), "2.0 s");
  // A missing duration shows a dash, to tell "not measured" apart from 0.0 s.
  EXPECT_EQ(seconds_cell(json::object(), "pause_secs"), "<span class=dim>—</span>");
  // 59.6 is rounded to 60 before it is split into minutes and seconds, so it reads 1m 0s and not
  // 60s.
  EXPECT_EQ(swap_row(json{{"landed_to_live_secs", 59.6}})[5], "1m 0s");
  // The two flags are separate: verified without signed names the signature as the problem, and
  // signed without verified names the checksum. The "next" tag appears because the version equals
  // the status's next.
  EXPECT_EQ(staged_release_row(json{{"version", "1.2"}, {"verified", true}}, json{{"next", "1.2"}}),
            (std::vector<std::string>{"<b>1.2</b> <span class=tag>next</span>",
                                      chip_html("red", "not signed by a key this engine trusts")}));
  EXPECT_EQ(staged_release_row(json{{"version", "1.3"}, {"signed", true}}, json::object())[1],
            chip_html("red", "its checksum does not match"));
  EXPECT_EQ(swap_result_chip(json{{"refused", true}, {"why", "<x>"}}),
            chip_html("wait", "refused") + " <span class=why>&lt;x&gt;</span>");

  Canned c;
  // The null subscription stands for an install without a channel. The rejected list mixes a
  // number with a version to check that entries which are not text are skipped.
  c.answers["update_status"] = json{{"running", "1.1"}, {"channel", {{"subscription", nullptr}}}, {"rejected", {7, "0.9"}}};
  // Health is a second, separate read on this page; its failure drops the pause line but leaves
  // the rest of the page in place.
  c.failures["health"] = "down";
  OperatorCtx ctx = operator_ctx(c);
  std::string html = operator_releases_page(ctx, json::object());
  EXPECT_TRUE(has(html, "no channel: releases are staged by hand"));
  EXPECT_FALSE(has(html, ">Takes<"));
  EXPECT_TRUE(has(html, ">none yet<"));
  // One note for two entries: 7 is skipped and "0.9" is listed.
  EXPECT_EQ(count_of_text(html, "it was not healthy after its swap"), 1u);
  EXPECT_FALSE(has(html, "Paused now"));
  EXPECT_TRUE(has(html, "Nothing was adopted: no check was running at the last swap."));
  // The text appears twice because both the last swap and the list of earlier swaps are missing
  // from the answer.
  EXPECT_EQ(count_of_text(html, "No swap yet on this install."), 2u);

  c.answers["update_status"] = json{
      {"running", "1.2"}, {"paused", true}, {"next", "1.3"},
      {"last", {{"at", 1'699'999'000}, {"from", "1.1"}, {"to", "1.2"}, {"pause_secs", 0.25}, {"landed_to_live_secs", 90}}},
      {"channel", {{"subscription", {{"repo", "o/halvorix"}, {"tenant", "acme"}}}, {"seen", {{"looked_at", 1'699'999'900}, {"error", "<no>"}}}}},
      {"swaps", {{{"at", 0}, {"from", "1.0"}, {"to", "1.1"}, {"rolled_back", true}, {"why", "unhealthy"}}}}};
  // The failure is removed before the answer is set, so this render goes through the healthy path.
  c.failures.erase("health");
  c.answers["health"] = json{{"pause", {{"paused", true}, {"for_secs", 3}, {"quiet", true}}},
                             {"adoption", {{"adopted", {{{"cancelled", true}}}}, {"notes", {"kept <1>", 2}}, {"engine", "1.2"}}}};
  html = operator_releases_page(ctx, json::object());
  EXPECT_TRUE(has(html, "new starts are paused for a swap"));
  EXPECT_TRUE(has(html, "<code>o/halvorix</code> <span class=dim>read with acme's forge token</span>"));
  EXPECT_TRUE(has(html, "every newer release"));
  EXPECT_TRUE(has(html, "<span class=why>&lt;no&gt;</span>"));
  // 0.25 lies halfway between two one-decimal values, so either rounding is accepted here.
  EXPECT_TRUE(has(html, "new starts paused 0.2 s") || has(html, "new starts paused 0.3 s"));
  EXPECT_TRUE(has(html, "1.1 → 1.2"));
  EXPECT_TRUE(has(html, "new starts paused for 3s <span class=dim>quiet: it may be stopped now</span>"));
  // The one adopted entry is also marked cancelled, so it counts in both numbers.
  EXPECT_TRUE(has(html, "1 check adopted, 1 cancelled and re-run <span class=dim>by 1.2</span>"));
  EXPECT_TRUE(has(html, "<ul class=ticks><li>kept &lt;1&gt;</li></ul>"));
  // A swap time of 0 is printed as a date and not treated as missing.
  EXPECT_TRUE(has(html, "1970-01-01 00:00 UTC"));
  EXPECT_TRUE(has(html, chip_html("red", "rolled back")));
  c.failures["update_status"] = "no <status>";
  // Clearing the recorded calls keeps the earlier renders' health reads out of the check that
  // follows.
  c.calls.clear();
  html = operator_releases_page(ctx, json::object());
  EXPECT_TRUE(has(html, "<p class=err>no &lt;status&gt;</p>"));
  // The page stops after a failed update_status and does not go on to ask for health.
  EXPECT_FALSE(c.called("health"));
}


TEST(OperatorFrame, AccessUiCaLeafCloudAndTokens) {
  Canned c;
  // setup is false while private_ca and a leaf are present: the missing setup wins, and the CA and
  // certificate sections stay hidden.
  c.answers["ui_status"] = json{{"setup", false}, {"private_ca", true}, {"leaf", {{"names", {"x"}}}}};
  c.answers["tokens"] = json::array();
  OperatorCtx ctx = operator_ctx(c);
  ctx.tenants.clear();
  std::string html = access_page(ctx, json::object());
  EXPECT_TRUE(has(html, "The UI is not set up"));
  EXPECT_FALSE(has(html, "The install's CA"));
  EXPECT_FALSE(has(html, "The certificate served"));
  EXPECT_TRUE(has(html, "No tenant is served here yet."));
  EXPECT_FALSE(has(html, "What goes up"));
  // With no tokens the list of names is empty, which leaves the colon directly before the full
  // stop.
  EXPECT_TRUE(has(html, "0 operators hold the host's tokens: ."));
  EXPECT_TRUE(has(html, "The host has no tokens."));
  EXPECT_TRUE(has(html, "halvorix call token_mint --who &lt;name&gt;"));

  const uint64_t now = ctx.now;
  // The certificate ends exactly 2'592'000 seconds from now, which is 30 days; this boundary still
  // counts as expiring soon.
  c.answers["ui_status"] = json{{"setup", true}, {"url", "https://ci.example/"}, {"reach", "ip"}, {"port", 8443},
                                {"cert", "files"}, {"cert_file", "/etc/c.pem"}, {"private_ca", false},
                                {"leaf", {{"not_after", now + 2'592'000}, {"issued_at", now - 60}}}};
  // Two tokens share the holder "ops", to show that operators are counted by distinct holder and
  // not by token. The number among the scopes is skipped.
  c.answers["tokens"] = json::array({{{"who", "ops"}, {"id", "t1"}, {"scopes", {"admin", 3}}, {"expires", 0}},
                                     {{"who", "ops"}, {"id", "t2"}}, {{"who", "build"}, {"id", "t3"}, {"expires", 86400}}});
  ctx.tenants = {"acme", "beta"};
  int calls = 0;
  Canned& canned = c;
  // The counter makes the cloud read fail the first time and succeed afterwards, so in the next
  // render the first tenant gets the error and the second gets a linked answer. Other operations
  // pass through to the fixture.
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    if (op == "cloud") {
      if (calls++ == 0) return fail("no <link>");
      return json{{"linked", true}, {"relay", "r.example"}, {"acknowledged", "u9"}, {"asks", json::array()},
                  {"goes_up", {"usage"}}};
    }
    return canned.ctx().op(op, args);
  };
  html = access_page(ctx, json::object());
  EXPECT_TRUE(has(html, "<a href=\"https://ci.example/\">https://ci.example/</a>"));
  EXPECT_TRUE(has(html, ">8443<"));
  EXPECT_TRUE(has(html, "<code>/etc/c.pem</code>"));
  EXPECT_FALSE(has(html, "Key file"));
  EXPECT_FALSE(has(html, "The install's CA"));
  EXPECT_FALSE(has(html, "HSTS"));
  EXPECT_TRUE(has(html, chip_html("wait", "expires soon")));
  EXPECT_TRUE(has(html, "<span class=dim>not recorded by this engine</span>"));
  EXPECT_TRUE(has(html, "<p class=err>no &lt;link&gt;</p>"));
  EXPECT_TRUE(has(html, "halvorix call cloud_disconnect --tenant beta"));
  EXPECT_TRUE(has(html, "<code>u9</code>"));
  EXPECT_TRUE(has(html, "What goes up"));
  // An empty asks list hides its section, while goes_up has an entry and is shown.
  EXPECT_FALSE(has(html, "What the cloud may ask"));
  EXPECT_TRUE(has(html, "What never leaves"));
  // The three tokens have two distinct holders, listed in alphabetical order and not in the order
  // of the answer.
  EXPECT_TRUE(has(html, "2 operators hold the host's tokens: build, ops."));
  // An expiry of 0 and a missing one both read never; the third token's 86400 is one day after the
  // epoch and gives the date checked below.
  EXPECT_EQ(count_of_text(html, ">never<"), 2u);
  EXPECT_TRUE(has(html, "1970-01-02 00:00 UTC"));
  EXPECT_TRUE(has(html, ">admin<"));
  // One day later than 30 days, no chip; a private CA draws its section.
  c.answers["ui_status"] = json{{"setup", true}, {"private_ca", true}, {"ca_download", "/ca.crt"},
                                {"leaf", {{"not_after", now + 2'592'001}}}};
  html = access_page(ctx, json::object());
  EXPECT_FALSE(has(html, "expires soon"));
  EXPECT_TRUE(has(html, "<a href=\"/ca.crt\" download=halvorix-ca.crt>"));
  EXPECT_TRUE(has(html, "certutil -addstore -f ROOT halvorix-ca.crt"));
  EXPECT_EQ(host_token_row(json{{"who", "a"}})[3], "never");
  // Tokens without `who` are one operator with the empty name, listed first.
  c.answers["tokens"] = json::array({{{"who", "ops"}}, {{"id", "t9"}}, {{"who", 7}}});
  EXPECT_TRUE(has(access_page(ctx, json::object()), "2 operators hold the host's tokens: , ops."));
  // An empty scope is kept as text, which leaves the join with a leading comma. The number in the
  // earlier token was dropped because it is not text.
  EXPECT_EQ(host_token_row(json{{"scopes", {"", "admin"}}})[2], ", admin");
}

}  // namespace
}  // namespace halvorix::ui

namespace halvorix::ui {
namespace {

// The console's Setup page: the install's checklist with its forms, a
// choice applied before the lists are read, and one line per tenant.
TEST(OperatorSetupPage, TheInstallsChecklistAndEachTenantsLine) {
  std::vector<std::pair<std::string, json>> calls;
  // The handler below reads and replaces this value by reference, so a choice made through the
  // page changes what the next checklist read returns.
  json install = {{"red", 1},
                  {"rows", {{{"id", "backups"}, {"title", "Backups"}, {"state", "unset"}, {"red", true},
                             {"choice", "backups"}, {"why", "None"}}}}};
  OperatorCtx ctx;
  ctx.csrf = "t<k";
  ctx.now = 1'700'000'000;
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    calls.emplace_back(std::string(op), args);
    if (op == "host_setup_checklist") return install;
    if (op == "host_setup_choose") {
      install = {{"red", 0}, {"rows", {{{"id", "backups"}, {"title", "Backups"}, {"state", "declined"},
                                        {"declined", json::object()}, {"choice", "backups"}}}}};
      return json{{"choice", "backups"}};
    }
    // The tenant 5 is not text and gets no line. "gone" is listed but its own checklist fails,
    // which covers a tenant that disappears between the two reads.
    if (op == "tenants") return json::array({{{"tenant", "acme"}}, {{"tenant", "b<"}}, {{"tenant", 5}}, {{"tenant", "gone"}}});
    if (op == "setup_checklist") {
      const std::string t = args.value("tenant", "");
      if (t == "acme")
        return json{{"rows", {{{"red", true}, {"title", "Repos"}}, {{"red", true}, {"title", "Cloud <link>"}},
                              {{"red", true}}, {{"red", false}, {"title", "Compute"}}}}};
      // The count here claims 3, but no red row has a title, so the tenant's line is derived from
      // the titled rows and reads OK.
      if (t == "b<") return json{{"red", 3}, {"rows", {{{"red", true}}}}};
      return fail("no tenant `{}`", t);
    }
    return fail("`{}` is not available in this build", op);
  };

  const std::string get = tenant_setups_section(ctx, "");
  EXPECT_TRUE(has(get, "What is set up for this install, and what is off. 1 thing needs attention: the red rows."));
  EXPECT_TRUE(has(get, "<input type=hidden name=csrf value=\"t&lt;k\">"));
  EXPECT_TRUE(has(get, "action=/operator/setup"));
  EXPECT_TRUE(has(get, "<b>acme</b>"));
  EXPECT_TRUE(has(get, "2 need attention</span> <span class=why>Repos, Cloud &lt;link&gt;</span>"));
  EXPECT_TRUE(has(get, "<b>b&lt;</b>"));
  EXPECT_TRUE(has(get, "OK</span> <span class=dim>nothing needs attention</span>"));  // red rows without titles
  EXPECT_TRUE(has(get, "unread</span> <span class=why>no tenant `gone`</span>"));
  EXPECT_EQ(count_of_text(get, "<tr>"), count_of_text(get, "</tr>"));

  // A form without a known `do` changes nothing; a decline is applied and
  // the list drawn after it shows the item off by choice.
  EXPECT_EQ(operator_setup_page(ctx, json{{"do", "dance"}}), "");
  // The action returns the outcome text, which the caller then hands to tenant_setups_section.
  // This order matters: the choice has to be stored before the checklist is read again.
  const std::string outcome = operator_setup_page(ctx, json{{"do", "decline"}, {"item", "backups"}});
  EXPECT_TRUE(has(outcome, "<p class=ok>")) << outcome;
  bool chose = false;
  for (const auto& [op, args] : calls) chose = chose || op == "host_setup_choose";
  EXPECT_TRUE(chose);
  // The same context now says nothing needs attention, because the stub swapped the checklist when
  // host_setup_choose was called.
  EXPECT_TRUE(has(tenant_setups_section(ctx, outcome),
                  "What is set up for this install, and what is off. Nothing needs attention."));

  // The install's checklist unread: its error alone.
  ctx.op = [](std::string_view, const json&) -> Result<json> { return fail("down"); };
  EXPECT_EQ(tenant_setups_section(ctx, "x"), "<p class=err>down</p>");
}

}  // namespace
}  // namespace halvorix::ui

namespace halvorix::ui {
namespace {

// The console's Backends page over canned answers: rows by status, breaker
// and capacity, no Edit link for an ssh backend, the add and edit forms of a
// kind, and the notice of each posted action.
TEST(OperatorBackendsPage, RowsFormsAndActions) {
  // One secret field that is required and one optional list field are enough to show how the add
  // and edit forms treat the same definition differently.
  const json kinds = json::array(
      {{{"kind", "ec2"}, {"label", "EC2"}, {"about", "Machines <yours>"},
        {"fields", {{{"name", "access_key_id"}, {"label", "Access key ID"}, {"input", "secret"}, {"required", true}, {"help", "id"}},
                    {{"name", "regions"}, {"label", "Regions"}, {"input", "list"}, {"required", false}, {"help", "codes"}}}}}});
  // The three backends cover a full row, a sparse ssh row and a joined host. The host kind is
  // found under edit_kinds and not among the kinds that can be added, so its edit form has to be
  // built from here.
  const json list = {{"backends",
                      {{{"name", "aws-main"}, {"id", "halvorix-3"}, {"label", "EC2"}, {"kind", "ec2"}, {"key", "set"},
                        {"status", {{"state", "key invalid"}, {"said", "denied <x>"}, {"at", 1'699'999'940}}},
                        {"breaker", {{"open", true}, {"why", "3 failures"}}}, {"capacity", 4},
                        {"fields", {{"regions", "eu-west-1"}}}},
                       {{"name", "box a"}, {"kind", "ssh"}, {"label", "SSH"}, {"status", {{"state", "untested"}}}},
                       {{"name", "host-b"}, {"kind", "host"}, {"label", "Joined host"}, {"fields", {{"capacity", "3"}}}}}},
                     {"edit_kinds",
                      {{{"kind", "host"}, {"label", "Joined host"},
                        {"fields", {{{"name", "capacity"}, {"label", "Checks at once"}, {"input", "number"}}}}}}}};
  std::vector<std::pair<std::string, json>> calls;
  OperatorCtx ctx;
  ctx.csrf = "tok";
  ctx.now = 1'700'000'000;
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    calls.emplace_back(std::string(op), args);
    if (op == "backend_kinds") return kinds;
    if (op == "backend_list") return list;
    if (op == "backend_edit") return json{{"key", "replaced"}};
    if (op == "backend_test") return json{{"status", {{"state", "connected"}, {"said", ""}}}};
    if (op == "backend_remove") return fail("no backend `{}`", args.value("name", ""));
    // Operations without a line above, backend_add among them, succeed with an empty object.
    return json::object();
  };
  const std::string page = operator_backends_page(ctx, json::object(), "");
  EXPECT_TRUE(has(page, "<b>aws-main</b> <span class=dim>halvorix-3</span>"));
  EXPECT_TRUE(has(page, "key invalid</span> <span class=why>denied &lt;x&gt;</span> <span class=dim>")) << page;
  EXPECT_TRUE(has(page, "open</span> <span class=why>3 failures</span>"));
  // The state "untested" is worded as "not tested" for the reader.
  EXPECT_TRUE(has(page, "not tested</span>"));
  // A backend without a capacity shows headroom in place of a number.
  EXPECT_TRUE(has(page, "<span class=dim>headroom</span>"));
  EXPECT_TRUE(has(page, "<a class=btn href=\"/operator/backends?edit=aws-main\">Edit</a>"));
  EXPECT_FALSE(has(page, "?edit=box"));  // an ssh backend is edited in the backends file
  // The test button is drawn once for each of the three backends, including the ssh one that has
  // no Edit link.
  EXPECT_EQ(count_of_text(page, "name=do value=test>Test connection</button>"), 3u);
  EXPECT_TRUE(has(page, "<a class=\"btn\" href=\"/operator/backends?add=ec2\">EC2</a>"));
  // The add form stays closed until a kind is picked through ?add=.
  EXPECT_FALSE(has(page, "name=do value=add"));

  const std::string adding = operator_backends_page(ctx, json{{"add", "ec2"}}, "");
  EXPECT_TRUE(has(adding, "<a class=\"btn btn-ink\" href=\"/operator/backends?add=ec2\" aria-current=page>EC2</a>"));
  EXPECT_TRUE(has(adding, "<p class=dim>Machines &lt;yours&gt;</p>"));
  // A secret field becomes a password input and is required when adding, since no stored key
  // exists to fall back on.
  EXPECT_TRUE(has(adding, "<input name=\"f_access_key_id\" type=password autocomplete=off required>"));
  EXPECT_TRUE(has(adding, "<input name=\"f_regions\" value=\"\">"));

  const std::string editing = operator_backends_page(ctx, json{{"edit", "aws-main"}}, "");
  EXPECT_TRUE(has(editing, "<h2>Edit aws-main</h2>"));
  EXPECT_TRUE(has(editing, "<input name=\"f_regions\" value=\"eu-west-1\">"));
  // When editing, the same field loses its required mark, and an empty value means that the stored
  // key is kept.
  EXPECT_TRUE(has(editing, "type=password autocomplete=off><span class=dim>Leave empty to keep the key; fill every key "
                           "field to replace it</span>"));
  EXPECT_FALSE(has(editing, " required>"));
  // The query alone does not open an edit form: a name that exists but whose kind has no edit
  // fields gets an error, escaped like other text.
  EXPECT_TRUE(has(operator_backends_page(ctx, json{{"edit", "box a"}}, ""),
                  "<p class=err>no backend named box a can be edited here</p>"));
  // A joined host is added by joining, never here, yet edited here.
  const std::string host = operator_backends_page(ctx, json{{"edit", "host-b"}}, "");
  EXPECT_TRUE(has(host, "<h2>Edit host-b</h2>"));
  EXPECT_TRUE(has(host, "<label>Checks at once<input name=\"f_capacity\" value=\"3\">"));
  EXPECT_FALSE(has(host, "?add=host"));

  EXPECT_EQ(operator_backend_action(ctx, json{{"do", "edit"}, {"name", "aws-main"}, {"f_regions", ""}, {"f_", "x"}, {"csrf", "tok"}}),
            "<p class=ok>Saved aws-main, with its new key.</p>");
  // The f_ prefix marks form fields and is cut off, so the bare "f_" becomes a field with an empty
  // name. An empty value is still sent, so a field can be cleared, and do and csrf are not passed
  // on.
  EXPECT_EQ(calls.back().second, (json{{"name", "aws-main"}, {"fields", {{"regions", ""}, {"", "x"}}}}));
  // An empty said adds nothing after the state.
  EXPECT_EQ(operator_backend_action(ctx, json{{"do", "test"}, {"name", "a<b"}}), "<p class=ok>a&lt;b: connected</p>");
  EXPECT_EQ(operator_backend_action(ctx, json{{"do", "remove"}, {"name", "gone"}}), "<p class=err>no backend `gone`</p>");
  // Action names are compared with their case, so "Add" is refused although "add" works.
  EXPECT_EQ(operator_backend_action(ctx, json{{"do", "Add"}}), "<p class=err>`Add` is not an action here</p>");
  EXPECT_EQ(operator_backend_action(ctx, json{{"do", "add"}, {"kind", "ec2"}, {"name", "n"}}),
            "<p class=ok>Added n. Test its connection to see its status.</p>");
}

}  // namespace
}  // namespace halvorix::ui

namespace halvorix::ui {
namespace {

TEST(OperatorTenantView, ReadOnlyLinksInsideTheViewAndTheOperatorsBar) {
  Canned c;
  // With no titles in the answer, the picker and the view fall back to the tenants' names.
  c.answers["tenants"] = json::array();
  const OperatorCtx ctx = operator_ctx(c);
  // The sample mixes links that have to be rewritten with ones that must stay, plus a closed form,
  // a form that is not closed, and a header that the operator's own bar replaces.
  const std::string page =
      "<html><head><link rel=stylesheet href=\"/assets/app.css\"><link rel=icon href=\"/icons/favicon.svg\"></head>"
      "<body><header class=bar>own bar</header><a href=\"/queue?repo=x\">q</a><form method=post action=/move>"
      "<button>Approve</button></form>between<a href=\"/ca.crt\">ca</a><a href=\"https://elsewhere.example/\">out</a>"
      "<form>cut to the end";
  const std::string view = operator_view_page(ctx, "b c<", page);
  // A link within the tenant's site gets the view's prefix, with the tenant percent-encoded, and
  // keeps its query. Without the prefix a click would leave the view.
  EXPECT_TRUE(has(view, "<a href=\"/operator/view/b%20c%3C/queue?repo=x\">q</a>")) << view;
  // Stylesheets, icons, the CA file and absolute addresses are served outside the tenant's pages,
  // so their links are left alone.
  EXPECT_TRUE(has(view, "href=\"/assets/app.css\"") && has(view, "href=\"/icons/favicon.svg\"") &&
              has(view, "<a href=\"/ca.crt\">ca</a>") && has(view, "href=\"https://elsewhere.example/\""));
  // The page's forms are gone (the bar's sign-out is the operator's own).
  EXPECT_FALSE(has(view, "action=/move") || has(view, "Approve") || has(view, "cut to the end") || has(view, "own bar"));
  EXPECT_EQ(count_of_text(view, "<form"), 1u);
  EXPECT_TRUE(has(view, "between"));
  EXPECT_TRUE(has(view, "<p class=viewas role=status>Viewing as <b>b c&lt;</b>: its pages exactly as b c&lt; reads "
                        "them, read-only."));
  EXPECT_TRUE(has(view, "aria-current=location>View as b c&lt;</a>"));
  // A page without the bar gets the top after its <body>.
  EXPECT_TRUE(operator_view_page(ctx, "acme", "<body><p>x</p>").starts_with("<body><header class=bar>"));

  // The developer side names the first tenant, or the placeholder.
  const std::string signin = operator_signin_page(ctx);
  EXPECT_TRUE(has(signin, "<code>halvorix token --tenant acme --who &lt;you&gt; --scope operate</code>"));
  EXPECT_TRUE(has(signin, "<a href=\"/operator/developer\" aria-current=page>Developer</a>"));
  OperatorCtx none = ctx;
  none.tenants.clear();
  EXPECT_TRUE(has(operator_signin_page(none), "--tenant &lt;tenant&gt; --who"));
  // The router returns the same text as a direct call, so this page needs nothing that only the
  // router would add.
  EXPECT_EQ(operator_router(ctx, "/operator/developer", json::object())->second, signin);

  // A refusal offers the tenant page through each tenant's view.
  const std::string refused = operator_refusal_page(ctx, "A tenant's page", "alone <here>", "/move?repo=a&from=b");
  EXPECT_TRUE(has(refused, "<p class=err>alone &lt;here&gt;</p>"));
  // The refused path and its query are appended to each tenant's view prefix, with the ampersand
  // escaped for the attribute.
  EXPECT_TRUE(has(refused, "<a href=\"/operator/view/acme/move?repo=a&amp;from=b\">View it as acme</a>"));
  // An empty path means there is no tenant page to offer, so the refusal shows its reason alone.
  EXPECT_FALSE(has(operator_refusal_page(ctx, "Not found", "no", ""), "View it as"));
}

TEST(OperatorConsolePages, UpdatesAndIncidentsInTheFrameWithTheirForms) {
  Canned c;
  c.answers["tenants"] = json::array();
  c.answers["update_status"] = {{"updates",
                                 {{"mode", "notify"},
                                  {"current", "1.0.0"},
                                  {"latest", "1.1.0"},
                                  {"available", {{"version", "1.1.0"}, {"changelog", "https://x.example/c"}}},
                                  {"check_error", "no <route>"},
                                  {"last_check", 1'700'000'000 - 120},
                                  {"row", {{"says", "updates on notify"}}}}}};
  // The number in said is skipped, so the notice holds the text alone.
  c.answers["update_now"] = {{"said", {"Installing v1.1.0 <now>", 3}}};
  const OperatorCtx ctx = operator_ctx(c);
  // The action runs first because its result is an argument of the page; the page then reads
  // update_status for the state after it.
  const std::string updates = updates_page(ctx, updates_action(ctx, json{{"do", "now"}}));
  EXPECT_TRUE(has(updates, "<p class=ok>Installing v1.1.0 &lt;now&gt;</p>"));
  EXPECT_TRUE(has(updates, "<input type=radio name=mode value=notify checked>"));
  EXPECT_FALSE(has(updates, "value=auto checked"));
  // The last check was 120 seconds before now, which reads 2m ago, and the failure of that check
  // stands right beside its time.
  EXPECT_TRUE(has(updates, "2m ago <p class=err>It failed: no &lt;route&gt;</p>"));
  EXPECT_EQ(count_of_text(updates, "<input type=hidden name=csrf value=\"tok\">"), 3u) << "now, mode and check";
  // Updates has no rail entry of its own: the shell marks Releases & updates as current for it.
  EXPECT_TRUE(has(*operator_page_shell(ctx, "/operator/updates", updates),
                  "<a href=\"/operator/releases\" aria-current=page>Releases &amp; updates</a>"));
  EXPECT_EQ(updates_action(ctx, json{{"do", "<x>"}}), "<p class=err>`&lt;x&gt;` is not something this page does</p>");
  c.answers["update_settings"] = {{"mode", "off"}, {"says", "updates off"}};
  EXPECT_EQ(updates_action(ctx, json{{"do", "mode"}, {"mode", "off"}}), "<p class=ok>updates off</p>");
  // The mode alone is sent; the form's do field selects the action and is not passed on.
  EXPECT_EQ(c.calls.back().second, (json{{"mode", "off"}}));

  // The first incident is already cleared and lists t2 twice; the second is still open and has no
  // list of affected tenants.
  c.answers["incidents"] = json::array(
      {{{"backend", "acme/ci"}, {"display", "ci"}, {"since", 30}, {"cleared", 90}, {"cleared_by", "canary"},
        {"affected", {{{"tenant", "t2"}}, {{"tenant", "t1"}}, {{"tenant", "t2"}}}}, {"sigs", {"a", "b"}}},
       {{"backend", "box"}, {"display", "box <1>"}, {"since", 50}}});
  c.answers["incident_clear"] = {{"backend", "box"}, {"cleared", true}};
  const std::string incidents = incidents_page(ctx, incident_action(ctx, json{{"do", "clear"}, {"backend", "box"}}));
  // The page's own read of the incidents is the last recorded call, so the clear is the one before
  // it.
  EXPECT_EQ(c.calls[c.calls.size() - 2], (std::pair<std::string, json>{"incident_clear", {{"backend", "box"}}}));
  EXPECT_TRUE(has(incidents, "<p class=ok>Cleared the incident of box:"));
  // box began at 50 and ci at 30, so box comes first although the answer lists it second.
  EXPECT_LT(incidents.find("box &lt;1&gt;"), incidents.find("<code>ci</code>")) << "newest first";
  EXPECT_EQ(count_of_text(incidents, "<button class=btn name=do value=clear>Clear</button>"), 1u) << "the open one only";
  // The affected tenants are sorted and the repeated t2 is shown once; the signatures keep their
  // order, joined with a semicolon.
  EXPECT_TRUE(has(incidents, "t1, t2") && has(incidents, "<span class=why>a ; b</span>"));
  // Incidents belongs to Health in the rail, so Health is marked as current.
  EXPECT_TRUE(has(*operator_page_shell(ctx, "/operator/incidents", incidents),
                  "<a href=\"/operator/health\" aria-current=page>Health</a>"));
  // For a path the shell does not know it returns an empty optional, so a caller has to check the
  // result before using it.
  EXPECT_FALSE(operator_page_shell(ctx, "/operator/elsewhere", incidents));
}

}  // namespace
}  // namespace halvorix::ui
