// The Health page's Forge budget (its figure and the pool rows) and Heals
// (totals by kind and the recent heals, newest first) over canned answers.

#include <gtest/gtest.h>

#include "ui/operator/install_health_page.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {
namespace {

using nlohmann::json;

constexpr uint64_t kPanelsNow = 1'700'000'000;

// Wraps each tenant's budget as the `forge_budget` part of its health answer and keeps the order
// given, which matters where equal shares are settled by who comes first.
std::vector<TenantHealth> panels_with_budgets(std::vector<std::pair<std::string, json>> budgets) {
  std::vector<TenantHealth> out;
  for (auto& [tenant, b] : budgets) out.push_back({tenant, json{{"forge_budget", b}}});
  return out;
}

json budget_pool(uint64_t remaining, uint64_t limit) { return json{{"remaining", remaining}, {"limit", limit}}; }

bool holds(const std::string& html, std::string_view text) { return html.find(text) != std::string::npos; }

TEST(ForgeBudget, TheFigureIsThePoolWithTheSmallestShareLeftTheFirstOfEquals) {
  // Shares are compared, not counts: 400 of 1000 (0.4) beats 10 of 20 (0.5) although more calls
  // are left. On a tie the earlier pool stays, so 25 of 100 is kept over 50 of 200. A zero limit
  // is a share of 0. In the last case 64-bit cross products would wrap, 3 × UINT64_MAX to 2^64 − 3
  // and 2 × UINT64_MAX to 2^64 − 2, and the full pool would look smaller than 2 of 3.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> budgets;
    std::string figure;
  } cases[] = {
      {"smallest share across tenants",
       {{"a", {{"gh", {{"core", budget_pool(50, 100)}, {"search", budget_pool(10, 20)}}}}}, {"b", {{"gh", {{"core", budget_pool(400, 1000)}}}}}},
       "400 of 1000"},
      {"equal shares: the first in pool order",
       {{"a", {{"gh", {{"core", budget_pool(25, 100)}, {"graphql", budget_pool(50, 200)}}}}}},
       "25 of 100"},
      {"a zero limit counts as nothing left", {{"a", {{"gh", {{"a", budget_pool(1, 10)}, {"b", budget_pool(5, 0)}}}}}}, "5 of 0"},
      {"an earlier pool at 0 keeps the figure", {{"a", {{"gh", {{"a", budget_pool(0, 10)}, {"b", budget_pool(5, 0)}}}}}}, "0 of 10"},
      {"remaining alone takes no part",
       {{"a", {{"gh", {{"a", json{{"remaining", 1}}}, {"b", budget_pool(9, 10)}}}}}},
       "9 of 10"},
      {"no pool", {{"a", json::array()}, {"b", {{"gh", "not pools"}}}}, "unknown"},
      {"counts past the product's range", {{"a", {{"gh", {{"a", budget_pool(UINT64_MAX, UINT64_MAX)}, {"b", budget_pool(2, 3)}}}}}},
       "2 of 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowest_budget_left(panels_with_budgets(c.budgets)), c.figure) << c.name;
}

TEST(ForgeBudget, ThePanelHasARowPerPoolWithLeftResetsAndReserve) {
  // The forge's key is itself JSON text, and its `kind` becomes the label when it is a string;
  // with `"kind":3` the raw key is shown, escaped.
  const std::string github_key = R"({"kind":"github","url":"x"})";
  // `core` has 5 left and keeps 5, so optional reads yield; `search` has 6 and keeps 5, so they do
  // not. A reset equal to now reads as due. The basis is matched exactly: "prior" adds the note
  // and "Prior" does not. A pool that is not an object, or has no `remaining`, must still give a
  // row.
  const auto healths = panels_with_budgets({
      {"t<1>",
       {{github_key,
         {{"core",
           {{"remaining", 5},
            {"limit", 100},
            {"reset", kPanelsNow},
            {"reserve", {{"calls", 5}, {"basis", "prior"}, {"why", "say \"why\""}, {"demand_now", 2}}}}},
          {"search", {{"remaining", 6}, {"reset", kPanelsNow + 60}, {"reserve", {{"calls", 5}, {"basis", "Prior"}}}}}}},
        {R"({"kind":3})", {{"p", "not an object"}}},
        {"plain <key>", {{"p", {{"reserve", {{"calls", 1}}}}}}}}},
  });
  const std::string html = forge_budget_panel(healths, kPanelsNow);
  EXPECT_TRUE(holds(html, ">Forge budget<"));
  // Cell by cell, whatever the cell markup.
  const std::vector<std::string> cells{
       ">github<", ">5 of 100<", ">due<",
        "<span class=\"v v-wait\">optional reads yield</span> 5 kept for critical work (a prior, not yet learned) "
        "<span class=why title=\"say &quot;why&quot;\">2 critical now</span>",
        ">6<", ">in " + format_secs_short(60) + "<",
        ">5 kept for critical work <span class=why title=\"\">0 critical now</span><",
        ">" + html_escape(R"({"kind":3})") + "<", ">plain &lt;key&gt;<", ">unknown<"};
  for (const std::string& cell : cells)
    EXPECT_TRUE(holds(html, cell)) << cell << "\n" << html;
  // The second pool keeps 5 with 6 left: no warning chip on it; the one
  // without a count `remaining` never shows it.
  EXPECT_EQ(html.find("optional reads yield"), html.rfind("optional reads yield"));
  // The whole key has to parse as JSON: spaces around it are accepted, but a trailing `x` makes it
  // an ordinary text that is shown unchanged.
  EXPECT_EQ(forge_label(github_key), "github");
  EXPECT_EQ(forge_label(" {\"kind\":\"gitea\"} "), "gitea");
  EXPECT_EQ(forge_label("{\"kind\":\"gitea\"} x"), "{\"kind\":\"gitea\"} x");
  EXPECT_TRUE(holds(forge_budget_panel({}, kPanelsNow), "No forge has reported a budget yet."));
}

TEST(Heals, TotalsByKindAndRecentHealsNewestFirstInGatheredOrder) {
  // Counts are summed by kind across tenants: `loop.restarted` is 2 + 3 = 5. The text "7" counts
  // as 0, yet its kind is still listed. Tenant c has an object where the list of recent heals
  // belongs, and it adds no rows.
  std::vector<TenantHealth> healths{
      {"a",
       {{"heals", {{"loop.restarted", 2}, {"odd", "7"}}},
        {"recent_heals",
         {{{"at", kPanelsNow - 100}, {"kind", "loop.restarted"}, {"subject", "a-100"}, {"detail", "<d>"}},
          {{"at", kPanelsNow - 300}, {"kind", "k"}, {"subject", "a-300"}},
          {{"kind", "k"}, {"subject", "a-none"}}}}}},
      {"b",
       {{"heals", {{"loop.restarted", 3}, {"cache.off", 1}}},
        {"recent_heals", {{{"at", kPanelsNow - 300}, {"kind", "k"}, {"subject", "b-300"}}}}}},
      {"c", {{"recent_heals", {{"not", "a list"}}}}},
  };
  // The totals come in the order of the kind names, not of the counts: `cache.off` with 1 precedes
  // `loop.restarted` with 5.
  const std::string html = heals_panel(healths, kPanelsNow);
  EXPECT_TRUE(holds(html, "<p class=dim><code>cache.off</code> 1 \u00b7 <code>loop.restarted</code> 5 \u00b7 "
                        "<code>odd</code> 0</p>"))
      << html;
  // Newest first: times are ago, so the larger `at` is a-100; equal times
  // keep tenant order; no `at` last.
  const size_t a100 = html.find(">a-100<"), a300 = html.find(">a-300<"), b300 = html.find(">b-300<"),
               none = html.find(">a-none<");
  // A text not found gives `npos`, the largest `size_t`, which would pass as "comes later" in the
  // comparisons below, so the four positions are checked first.
  ASSERT_TRUE(a100 != std::string::npos && a300 != std::string::npos && b300 != std::string::npos &&
              none != std::string::npos);
  EXPECT_LT(a100, a300);
  // Both heals happened 300 seconds ago; tenant a was gathered first, so the sort has to keep the
  // order of equal times.
  EXPECT_LT(a300, b300);
  EXPECT_LT(b300, none);
  EXPECT_TRUE(holds(html, "<span class=why>&lt;d&gt;</span>"));
  // A heal without a time is still listed, with "never" in place of its age.
  EXPECT_TRUE(holds(html, ">never<"));
  // The row alone: age, tenant, kind, subject and detail, with the kind escaped inside its code
  // tag.
  EXPECT_EQ(recent_heal_row({"t", json{{"at", kPanelsNow - 60}, {"kind", "x<"}, {"subject", "s"}, {"detail", "d"}}}, kPanelsNow),
            (LedgerRow{html_escape(format_ago(kPanelsNow - 60, kPanelsNow)), "t", "<code>x&lt;</code>", "s",
                       "<span class=why>d</span>"}));

  // A tenant whose health has no heals at all gives both empty texts, one for the totals and one
  // for the recent list.
  const std::string empty = heals_panel({{"a", json::object()}}, kPanelsNow);
  EXPECT_TRUE(holds(empty, "<p class=dim>Nothing healed yet.</p>"));
  EXPECT_TRUE(holds(empty, "No recent heal."));
}

}  // namespace
}  // namespace halvorix::ui
