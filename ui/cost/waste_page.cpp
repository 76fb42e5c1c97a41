/*
 * Renders the waste page: headline tiles, waste by kind, and a table of what reuse, stopped runs,
 * cheaper machines and build caches kept from being spent. The page settles the project scope
 * first, then asks for the costs of the chosen days and the window before, and builds each part
 * from that one answer. The scope shapes the links, the project cards and a note, but the costs
 * call is given the days alone. The savings rows are made by a separate function whose cells must
 * match the columns the page declares.
 */
#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/page_router.hpp"
#include "ui/project_bar.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_waste_page {

uint64_t n(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }
// Formats and escapes in one step, so the result can go straight into a table cell or a tile.
std::string money(uint64_t micros) { return html_escape(format_usd_micros(micros)); }

}  // namespace detail_waste_page

// Each row holds source, number, minutes and money, in the order of the Savings by source columns
// in waste_page. The first three sources always get a row, with zeros where the answer has no
// figures; the build cache row depends on the answer.
std::vector<LedgerRow> savings_by_source_rows(const nlohmann::json& answer) {
  namespace d = detail_waste_page;
  const Json& saved = object_of(answer, "saved");
  const Json& cache = object_of(answer, "cache");
  // Stays empty when the answer has no split for own machines, and the sentence is then left out
  // of the row. It is escaped where it is joined below.
  std::string own;
  if (const Json* o = member(object_of(saved, "reused"), "own"); o && o->is_object())
    own = fmt::format(" Of it, {} was on your own machines ({} results).", format_usd_micros(d::n(*o, "cost")),
                      d::n(*o, "hits"));
  std::vector<LedgerRow> rows;
  // The figures of this row come from cache, while saved supplies just the share on own machines.
  rows.push_back({"<b>Reused results</b><span class=why>The same inputs were checked before: the result stands, nothing "
                  "ran. Priced at the reference price of the machine's size." +
                      html_escape(own) + "</span>",
                  std::to_string(d::n(cache, "hits")), std::to_string(d::n(cache, "saved_minutes")),
                  d::money(d::n(cache, "saved_cost"))});
  const Json& superseded = object_of(saved, "superseded");
  rows.push_back({"<b>Stopped by a newer push</b><span class=why>Every run a newer push stopped, whatever its kind of "
                  "waste above: the minutes it would still have run, at the check's median.</span>",
                  std::to_string(d::n(superseded, "runs")), std::to_string(d::n(superseded, "minutes")),
                  d::money(d::n(superseded, "cost"))});
  const Json& picker = object_of(saved, "picker");
  rows.push_back({"<b>A cheaper machine picked</b><span class=why>A machine priced under the dearest that would have "
                  "done.</span>",
                  std::to_string(d::n(picker, "runs")), "", d::money(d::n(picker, "cost"))});
  // Without a build object the row is left out, where the sources above would show zeros.
  if (const Json* build = member(saved, "build"); build && build->is_object())
    rows.push_back({"<b>Build cache</b><span class=why>Compile minutes a restored build cache saved, against the check's "
                    "own cold compile.</span>",
                    std::to_string(d::n(*build, "runs")), std::to_string(d::n(*build, "minutes")),
                    d::money(d::n(*build, "cost"))});
  return rows;
}

std::string waste_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_waste_page;
  const uint64_t days = cost_days_param(query);
  const ProjectScope scope = project_scope(ctx, query);
  // An unknown project ends here with its own page, before the costs operation is called.
  if (scope.is_not_found())
    return project_page_shell(ctx, NavId::waste, "Waste", std::nullopt, project_not_found_page("/waste", scope));
  // The query part that keeps the chosen project in the page's links. The name is encoded because
  // it becomes part of a URL; without a single project the part is empty.
  const std::string part = scope.is_one() ? "project=" + url_encode_component(scope.name) : std::string();
  auto costs = ctx.call("costs", Json{{"days", days}});
  if (!costs)
    return project_page_shell(ctx, NavId::waste, "Waste", std::nullopt,
                              op_not_in_build(costs.error())
                                  ? later_line("The runs that told nothing are not counted in this build yet.")
                                  : "<p class=err>" + html_escape(op_error_text(costs.error())) + "</p>");
  const Json& answer = *costs;
  // Empty when there is no earlier window to compare with; the first tile then leaves out its
  // change line.
  const auto previous = previous_window_costs(ctx, answer, days);
  std::string body = cost_page_head("Waste",
                                    "Machine time spent on work that did not need doing, and what reuse and stopping "
                                    "replaced runs kept from being spent.",
                                    "/waste", days, "", part);
  body += project_cards(ctx, "/waste", scope, {fmt::format("days={}", days)});
  body += scope_note(scope, "spent and saved by repo (on Cost) is the ones in its repos; the cost operation cuts the rest "
                            "by tenant only.");
  const Json& totals = object_of(answer, "totals");
  const uint64_t M = d::n(totals, "minutes"), W = d::n(totals, "waste_minutes");
  // Share of waste in per mille, rounded down: 30 waste minutes of 400 give 75. No minutes at all
  // give 0.
  const uint64_t w = M ? W * 1000 / M : 0;
  std::string sub = fmt::format("{} of {} machine minutes", W, M);
  if (previous) {
    const Json prev = previous_totals(*previous, answer);
    // The earlier share is worked out the same way, with its own check for zero minutes, so that
    // both arguments of points_change_text are in per mille.
    const uint64_t pm = d::n(prev, "minutes");
    sub += "<br>" + points_change_text(*previous, w, pm ? d::n(prev, "waste_minutes") * 1000 / pm : 0, false);
  }
  // The cost of waste is added up from the entries per kind, whereas the waste minutes above are
  // read from totals.
  uint64_t waste_cost = 0;
  for (const auto& e : list_of(answer, "waste")) waste_cost += d::n(e, "cost");
  const Json& saved = object_of(answer, "saved");
  const Json& superseded = object_of(saved, "superseded");
  // sub carries a line break tag and the money values are already escaped, so these strings go in
  // as finished HTML.
  body += kpi_row({{fmt::format("Waste · {} d", days), permille_text(w), sub, true},
                   {"Cost of waste", d::money(waste_cost), "of " + d::money(d::n(totals, "cost")) + " spent", false},
                   {"Stopped by a newer push", d::money(d::n(superseded, "cost")),
                    fmt::format("kept from being spent · {} runs stopped · {} min they would still have run",
                                d::n(superseded, "runs"), d::n(superseded, "minutes")),
                    false},
                   {"Saved in all", d::money(d::n(saved, "total")),
                    "reuse + stopped runs + a cheaper machine + build cache", false}});
  body += panel_head("Waste by kind") + waste_by_kind_table(answer);
  body += panel_head("What was kept from being spent");
  body += ledger_table("Savings by source",
                       {{"Source", "", false, false},
                        {"How many", "", true, false},
                        {"Minutes", "", true, false},
                        {"Kept", "c-cost", true, false}},
                       savings_by_source_rows(answer), "");
  // The link carries over the span and the project, so the cost page opens on the same choice.
  body += fmt::format("<p class=dim>Spent and saved by repo is on <a href=\"{}\">Cost, by repo</a>.</p>",
                      days_tab_url("/cost", days, "repos", part));
  return project_page_shell(ctx, NavId::waste, "Waste", std::nullopt, body);
}

}  // namespace halvorix::ui
