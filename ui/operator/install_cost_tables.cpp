/*
 * Adds cost entries into totals and turns the summed maps into table rows. Entries go in through
 * add_cost_entry; the waste and backend rows then pass through by_total, dearest first, while the
 * day rows follow their map in reverse. The functions keep no state, so the page may add entries
 * in any order before asking for rows.
 */
#include "ui/operator/install_cost_tables.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ui/cost/span_tabs.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_install_cost_tables {

// Copies the map into a vector, since a map cannot be reordered by value. Totals a:5, b:9, c:5
// come out as b, a, c.
template <typename Key>
std::vector<std::pair<Key, CostTotals>> by_total(const std::map<Key, CostTotals>& map) {
  // The map walks its keys ascending; a stable sort keeps that order among
  // equal totals.
  std::vector<std::pair<Key, CostTotals>> out(map.begin(), map.end());
  // The comparison has to be strict: with >= two equal totals would each come before the other,
  // which the sort does not allow.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
  return out;
}

}  // namespace detail_install_cost_tables

// One counter takes in three kinds of work: an entry with 4 runs, 2 hits and 1 agent attempt adds
// 7 to runs. A missing figure adds 0, so entries of different shapes can share this function.
void add_cost_entry(CostTotals& totals, const Json& entry) {
  const auto n = [&](std::string_view key) { return count_of(entry, key).value_or(0); };
  totals.runs += n("runs") + n("hits") + n("agent_attempts");
  totals.minutes += n("minutes");
  totals.charged += n("cost_actual");
  totals.at_reference += n("cost_reference");
}

std::vector<std::string> cost_figure_cells(const CostTotals& t) {
  return {std::to_string(t.runs), std::to_string(t.minutes), html_escape(format_usd_micros(t.charged)),
          html_escape(format_usd_micros(t.at_reference)), "<b>" + html_escape(format_usd_micros(t.total())) + "</b>"};
}

// An unfamiliar class is returned as the caller's own view, so the text behind cls must outlive
// the result. waste_rows uses the result while the ordered list is still alive.
std::string_view waste_why_text(std::string_view cls) {
  if (cls == "infra") return "The backend failed, not the code";
  if (cls == "flake") return "A confirmed flake's re-run";
  if (cls == "cancelled") return "Cancelled with nothing replacing it";
  if (cls == "duplicate") return "The same inputs were already judged";
  if (cls == "superseded") return "A newer head replaced it";
  if (cls == "over_scoped") return "Its affected set says it was not needed";
  return cls;
}

std::vector<std::pair<std::string, CostTotals>> waste_order(const std::map<std::string, CostTotals>& by_class) {
  return detail_install_cost_tables::by_total(by_class);
}

std::vector<std::pair<BackendCostKey, CostTotals>> backend_cost_order(
    const std::map<BackendCostKey, CostTotals>& by_backend) {
  return detail_install_cost_tables::by_total(by_backend);
}

std::vector<LedgerRow> waste_rows(const std::map<std::string, CostTotals>& by_class) {
  std::vector<LedgerRow> rows;
  for (const auto& [cls, t] : waste_order(by_class))
    rows.push_back({html_escape(waste_why_text(cls)), std::to_string(t.runs), std::to_string(t.minutes),
                    "<b>" + html_escape(format_usd_micros(t.total())) + "</b>"});
  return rows;
}

// Starts each row with three cells and moves the five figures in behind them, giving the eight the
// page's headings expect.
std::vector<LedgerRow> backend_cost_rows(const std::map<BackendCostKey, CostTotals>& by_backend,
                                         const std::map<std::string, std::string>& names) {
  std::vector<LedgerRow> rows;
  for (const auto& [key, t] : backend_cost_order(by_backend)) {
    const auto& [backend, owner, size] = key;
    const auto named = names.find(backend);
    LedgerRow row{named == names.end()
                      ? "<b>" + html_escape(backend) + "</b>"
                      : fmt::format("<b>{}</b> <code class=dim>{}</code>", html_escape(named->second), html_escape(backend)),
                  html_escape(owner), html_escape(size)};
    for (std::string& cell : cost_figure_cells(t)) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<LedgerRow> day_cost_rows(const std::map<std::string, CostTotals>& by_day) {
  std::vector<LedgerRow> rows;
  for (auto it = by_day.rbegin(); it != by_day.rend(); ++it) {
    const CostTotals& t = it->second;
    // Checks runs and minutes as well as cost, so a day of work that cost nothing still gets a
    // row.
    if (t.runs == 0 && t.minutes == 0 && t.total() == 0) continue;
    LedgerRow row{html_escape(it->first)};
    for (std::string& cell : cost_figure_cells(t)) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// These are the window lengths that days_param accepts; a length added only here would open the 7
// day window.
std::string cost_window_tabs(uint64_t current) { return operator_cost_days_tabs({1, 7, 30, 90}, current); }

}  // namespace halvorix::ui
