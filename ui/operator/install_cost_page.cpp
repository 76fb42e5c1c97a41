/*
 * Builds the install's cost page by asking for each tenant's costs in turn and adding the answers
 * up. One pass over the tenants fills the per-tenant rows directly and feeds three maps, by waste
 * class, by backend and by day, which the row builders of install_cost_tables order and format
 * after the loop. The headline figures come from the tenants' totals entries, and the wasted
 * figure from the waste map. A tenant whose call fails keeps a row with the error but adds nothing
 * to the sums.
 */
#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/install_cost_tables.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_install_cost_page {

// Reads the window length from the query and falls back to 7 for anything but 1, 7, 30 or 90. The
// value may be text or a number: "+30" and "030" both give 30, while "14" and "7d" give 7.
uint64_t days_param(const Json& query) {
  const Json* v = member(query, "days");
  std::optional<uint64_t> n;
  if (v && v->is_string()) {
    std::string_view text = as_text(*v);
    if (text.starts_with('+')) text.remove_prefix(1);
    // Checking for digits and at most six characters first means stoull can neither throw nor
    // overflow.
    if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string_view::npos)
      n = std::stoull(std::string(text));
  } else if (v) {
    n = as_count(*v);
  }
  return n && (*n == 1 || *n == 7 || *n == 30 || *n == 90) ? *n : 7;
}

// The order must match the five cells that cost_figure_cells returns, because the tables pair them
// by position.
const std::vector<LedgerColumn> kMoneyColumns{{"Runs", "", true, false},
                                              {"Minutes", "", true, true},
                                              {"Charged", "", true, false},
                                              {"At reference", "", true, false},
                                              {"Total", "", true, false}};

// Takes the first list by value, so the shared kMoneyColumns can be passed as the rest and stay
// unchanged.
std::vector<LedgerColumn> columns(std::vector<LedgerColumn> first, const std::vector<LedgerColumn>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace detail_install_cost_page

std::string install_cost_page(const OperatorCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_install_cost_page;
  const uint64_t days = d::days_param(query);
  std::string out = main_head(
      "Cost",
      fmt::format("What the install's work cost over the last {} day{}, every tenant's summed: owned machines' minutes "
                  "at their reference price beside what was actually charged.",
                  days, days == 1 ? "" : "s"),
      "<div class=\"cars bare\">" + cost_window_tabs(days) + "</div>");
  // Maps a backend's id to the key it has under "compute". If the call fails or an id is not
  // listed, the map has no entry and backend_cost_rows shows the id alone.
  std::map<std::string, std::string> names;
  if (auto backends = ctx.call("host_backends", Json::object()))
    if (const Json* compute = member(*backends, "compute"); compute && compute->is_object())
      for (const auto& [key, value] : compute->items())
        if (const Json* id = member(value, "id"); id && id->is_string()) names[std::string(as_text(*id))] = key;
  CostTotals install;
  std::map<std::string, CostTotals> waste, by_day;
  std::map<BackendCostKey, CostTotals> by_backend;
  std::vector<LedgerRow> tenant_rows;
  for (const std::string& tenant : ctx.tenants) {
    const std::string name = "<b>" + html_escape(tenant) + "</b>";
    auto costs = ctx.call("costs", Json{{"days", days}, {"tenant", tenant}});
    if (!costs) {
      // Seven cells, as in a full row: the name, the error in the place of Runs, and five blanks.
      tenant_rows.push_back({name, err_paragraph(op_error_text(costs.error())), "", "", "", "", ""});
      continue;
    }
    CostTotals own;
    add_cost_entry(own, object_of(*costs, "totals"));
    // The same entry goes into both sums: own lives for this tenant's row, install for the whole
    // loop.
    add_cost_entry(install, object_of(*costs, "totals"));
    uint64_t wasted = 0;
    for (const Json& w : list_of(*costs, "waste")) {
      add_cost_entry(waste[std::string(text_of(w, "class"))], w);
      // Adds charged and reference cost together, as CostTotals::total does, so the tenants'
      // Wasted cells add up to wasted_total.
      wasted += count_of(w, "cost_actual").value_or(0) + count_of(w, "cost_reference").value_or(0);
    }
    // Tenants merge only when backend, owner and size all agree; the same backend id under two
    // sizes makes two rows.
    for (const Json& b : list_of(*costs, "by_backend"))
      add_cost_entry(
          by_backend[{std::string(text_of(b, "backend")), std::string(text_of(b, "owner")), std::string(text_of(b, "size"))}],
          b);
    // Days are keyed by their text, and day_cost_rows walks the map backwards, so "latest first"
    // needs texts whose byte order is date order.
    for (const Json& day : list_of(*costs, "by_day")) add_cost_entry(by_day[std::string(text_of(day, "day"))], day);
    LedgerRow row{name};
    for (auto& c : cost_figure_cells(own)) row.push_back(std::move(c));
    row.push_back(html_escape(format_usd_micros(wasted)));
    tenant_rows.push_back(std::move(row));
  }
  uint64_t wasted_total = 0;
  for (const auto& [cls, c] : waste) wasted_total += c.total();
  out += kpi_row({{"The install's cost", html_escape(format_usd_micros(install.total())),
                   fmt::format("{} runs, {} machine minutes", install.runs, install.minutes), true},
                  {"Charged", html_escape(format_usd_micros(install.charged)), "by the backends that bill", false},
                  {"At reference", html_escape(format_usd_micros(install.at_reference)),
                   "owned machines' minutes at their reference price", false},
                  {"Wasted", html_escape(format_usd_micros(wasted_total)), "on work that did not need doing", false}});
  out += panel_head("Per tenant") +
         ledger_table("Each tenant's cost over the window",
                      d::columns(d::columns({{"Tenant", "", false, false}}, d::kMoneyColumns),
                                 {{"Wasted", "", true, false}}),
                      tenant_rows, "No tenant is served here yet.");
  std::vector<LedgerRow> rows = backend_cost_rows(by_backend, names);
  out += panel_head("Per backend") +
         ledger_table("Each backend's cost over the window, charged against at reference",
                      d::columns({{"Backend", "", false, false}, {"Owner", "", false, true}, {"Size", "", false, true}},
                                 d::kMoneyColumns),
                      rows, "Nothing ran in this window.");
  rows = waste_rows(waste);
  out += panel_head("Waste by class") +
         ledger_table("What was spent on work that did not need doing, by why",
                      {{"Why it was waste", "", false, false},
                       {"Runs", "", true, false},
                       {"Minutes", "", true, false},
                       {"Cost", "", true, false}},
                      rows, "No waste in this window.");
  rows = day_cost_rows(by_day);
  out += panel_head("By day") + "<p class=dim>Latest first; a day with nothing run is left out.</p>" +
         ledger_table("The install's cost by day, latest first", d::columns({{"Day", "", false, false}}, d::kMoneyColumns),
                      rows, "Nothing ran in this window.");
  return out;
}

}  // namespace halvorix::ui
