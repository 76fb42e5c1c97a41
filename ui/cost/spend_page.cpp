/*
 * Renders the spend page from two operations: the usage records of the chosen span, then what is
 * left of each repo's forge API. Usage rows are walked twice, first to add up the headline figures
 * and then to write the ledger. The order of the calls matters for failures: if the usage call
 * fails the page is just a message, while a failed API call still leaves the usage part standing
 * above its message. Text taken from the answers is escaped before it joins the HTML.
 */
#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/cost/span_tabs.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_spend_page {

// Reads one count from the row's rollup object; a missing rollup or count is taken as 0, so a
// partial row still adds to the sums and shows zeros.
uint64_t roll(const Json& row, std::string_view key) { return count_of(object_of(row, "rollup"), key).value_or(0); }


}  // namespace detail_spend_page

std::string spend_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_spend_page;
  const uint64_t days = cost_days_param(query);
  auto spend = ctx.call("spend", Json{{"days", days}});
  // An operation this build does not have gets a quiet note; any other error shows its text. Both
  // still come inside the page shell, so the navigation stays.
  if (!spend) {
    const std::string body = op_not_in_build(spend.error())
                                 ? later_line("Usage records are not rolled up in this build yet.")
                                 : "<p class=err>" + html_escape(op_error_text(spend.error())) + "</p>";
    return project_page_shell(ctx, NavId::spend, "Spend", std::nullopt, body);
  }
  // Sums over every row, for the tiles above the ledger.
  uint64_t minutes = 0, saved = 0, runs = 0, hits = 0, agents = 0, cost = 0, waste = 0, deepest = 0;
  for (const auto& row : list_of(*spend, "rows")) {
    minutes += d::roll(row, "minutes"), saved += d::roll(row, "saved_minutes"), runs += d::roll(row, "runs");
    hits += d::roll(row, "hits"), agents += d::roll(row, "agent_attempts"), cost += d::roll(row, "cost_actual");
    waste += d::roll(row, "waste_minutes");
  }
  // The minutes value that stands for a full bar. A null Json is passed when the answer has no
  // rows member, so that nothing is dereferenced.
  deepest = spend_bar_scale(member(*spend, "rows") ? *member(*spend, "rows") : Json());
  const std::string links = spend_span_links({1, 7, 30, 90}, days);
  std::string body = main_head("Spend",
                               fmt::format("What ran, where and for how long, since {}: usage records rolled up by repo, "
                                           "backend owner and size, and the forge API each repo has left.",
                                           html_escape(text_of(*spend, "from"))),
                               "<div class=\"cars bare\">" + links + "</div>");
  body += kpi_row({{fmt::format("Machine minutes · {} d", days), std::to_string(minutes),
                    fmt::format("{} runs · {} agent attempts", runs, agents), true},
                   {"Cost", html_escape(format_usd_micros(cost)), "actual: what a backend billed", false},
                   {"Not run", std::to_string(saved), fmt::format("minutes saved · {} reused results", hits), false},
                   {"Waste", std::to_string(waste), fmt::format("minutes of {} · classes on Waste", minutes), false}});
  std::vector<LedgerRow> rows;
  // Cells must stay in the order of the column list given to ledger_table below. Each bar is the
  // row's minutes as a percentage of deepest, rounded down: 30 minutes against a scale of 120 fill
  // 25. A scale of 0 gives an empty bar instead of a division by zero.
  for (const auto& row : list_of(*spend, "rows")) {
    const uint64_t m = d::roll(row, "minutes");
    rows.push_back({html_escape(text_of(row, "repo")),
                    fmt::format("{} <span class=dim>{}</span>", html_escape(text_of(row, "owner")),
                                html_escape(text_of(row, "size"))),
                    std::to_string(d::roll(row, "runs")), std::to_string(d::roll(row, "hits")),
                    fmt::format("{} {}", bar_meter(deepest ? m * 100 / deepest : 0, false), m),
                    std::to_string(d::roll(row, "saved_minutes")), std::to_string(d::roll(row, "waste_minutes")),
                    html_escape(format_usd_micros(d::roll(row, "cost_actual")))});
  }
  body += panel_head("By repo, owner and size");
  body += ledger_table("Usage by repo, backend owner and size",
                       {{"Repo", "", false, false},
                        {"Owner · size", "", false, true},
                        {"Runs", "", true, false},
                        {"Reused", "", true, false},
                        {"Minutes", "", true, false},
                        {"Saved", "", true, true},
                        {"Waste", "", true, true},
                        {"Actual", "c-cost", true, false}},
                       rows, "Nothing ran in this window.");
  body += panel_head("Forge API");
  auto api = ctx.call("api_usage", Json::object());
  // body already holds the usage part, so the message is added to it and the page is returned
  // early with both.
  if (!api) {
    body += op_not_in_build(api.error()) ? later_line("Each repo's share of its forge API is not reported in this build yet.")
                                         : "<p class=err>" + html_escape(op_error_text(api.error())) + "</p>";
    return project_page_shell(ctx, NavId::spend, "Spend", std::nullopt, body);
  }
  std::vector<LedgerRow> api_rows;
  // An answer that is not an object leaves api_rows empty, and the table then shows its text for
  // no repos.
  if (api->is_object())
    for (const auto& [repo, entry] : api->items()) {
      // The name is escaped before the tag is added; escaping afterwards would turn the tag's own
      // markup into visible text.
      std::string name = html_escape(repo);
      if (flag_of(entry, "guest")) name += " <span class=tag>guest</span>";
      const Json& usage = object_of(entry, "usage");
      // A usage that carries an error string has no budget to show: the message takes the second
      // cell, and the blanks after it keep the row at the table's five columns.
      if (const Json* e = member(usage, "error"); e && e->is_string()) {
        api_rows.push_back({name, "<span class=dim>" + html_escape(as_text(*e)) + "</span>", "", "", ""});
        continue;
      }
      // The counts come split by hour and are summed over every hour the answer lists; the hour
      // key itself is not used. Without an hourly object the sums stay 0.
      uint64_t calls = 0, not_modified = 0, refused = 0;
      if (const Json* hourly = member(usage, "hourly"); hourly && hourly->is_object())
        for (const auto& [hour, h] : hourly->items()) {
          calls += count_of(h, "calls").value_or(0);
          not_modified += count_of(h, "not_modified").value_or(0);
          refused += count_of(h, "refused").value_or(0);
        }
      api_rows.push_back({name, budget_left_cell(usage, "core"), budget_left_cell(usage, "graphql"),
                          fmt::format("{} <span class=dim>· {} not modified</span>", calls, not_modified),
                          std::to_string(refused)});
    }
  body += ledger_table("Forge API left, and requests",
                       {{"Repo", "", false, false},
                        {"REST left this hour", "", false, false},
                        {"GraphQL left", "", false, false},
                        {"Requests", "", true, false},
                        {"Held back", "", true, true}},
                       api_rows, "No repo is registered.");
  return project_page_shell(ctx, NavId::spend, "Spend", std::nullopt, body);
}

}  // namespace halvorix::ui
