#pragma once
// The pieces the install's cost page adds its tenants' `costs` answers up
// with and turns the sums into table rows: the totals of an entry, the five
// figure cells, the waste, backend and day rows with their orders, the texts
// of the kinds of waste and the strip of window tabs. Pure functions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

struct CostTotals {
  uint64_t runs = 0;          // runs + hits + agent_attempts
  uint64_t minutes = 0;
  uint64_t charged = 0;       // millionths of a dollar billed by backends that bill
  uint64_t at_reference = 0;  // owned machines' minutes at their reference price
  uint64_t total() const { return charged + at_reference; }
  friend bool operator==(const CostTotals&, const CostTotals&) = default;
};

using BackendCostKey = std::tuple<std::string, std::string, std::string>;  // backend, owner, size

// Adds one entry of a `costs` answer (its totals, or a waste, backend or day
// element); a figure that is not a non-negative integer counts 0.
void add_cost_entry(CostTotals& totals, const Json& entry);
// Runs, Minutes, Charged, At reference and the bold Total.
std::vector<std::string> cost_figure_cells(const CostTotals& totals);
// The explanation of a kind of waste; any other word as it is.
std::string_view waste_why_text(std::string_view cls);

// Total descending, then the key ascending.
std::vector<std::pair<std::string, CostTotals>> waste_order(const std::map<std::string, CostTotals>& by_class);
std::vector<std::pair<BackendCostKey, CostTotals>> backend_cost_order(
    const std::map<BackendCostKey, CostTotals>& by_backend);

// Why, Runs, Minutes, the bold Cost; in waste order.
std::vector<LedgerRow> waste_rows(const std::map<std::string, CostTotals>& by_class);
// The backend (its name with the id dimmed when `names` knows the id),
// owner, size and the five figures; in backend order.
std::vector<LedgerRow> backend_cost_rows(const std::map<BackendCostKey, CostTotals>& by_backend,
                                         const std::map<std::string, std::string>& names);
// The latest day first; a day with no runs, no minutes and no cost has none.
std::vector<LedgerRow> day_cost_rows(const std::map<std::string, CostTotals>& by_day);
// The links to the 1, 7, 30 and 90 day windows.
std::string cost_window_tabs(uint64_t current);

}  // namespace halvorix::ui
