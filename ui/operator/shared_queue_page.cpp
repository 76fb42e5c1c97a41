/*
 * Builds the console's Queue page from two operations asked of each tenant in turn. `capacity`
 * names the backends of kind "compute", and `jobs` supplies the units, split into queued ones and
 * candidates for the running list. The candidates are filtered by backend once the loop has seen
 * each tenant, then both lists are sorted longest first and drawn under a row of totals. The lists
 * hold pointers and views into the answers and the context, which must stay in place until the
 * HTML is built. A failed operation becomes a "Not read" line and the rest of the page is still
 * drawn.
 */
#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_shared_queue_page {

// A job with no readable `elapsed` counts as 0 seconds, which sorts it behind those that have
// waited longer.
uint64_t elapsed(const Json& job) { return count_of(job, "elapsed").value_or(0); }

std::string plural(uint64_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

}  // namespace detail_shared_queue_page

// Change 42 with the move "tidy" gives "#42 tidy"; without a change number the label is the move
// text alone, with no leading space. The number is unsigned digits, so the text is the one part
// that needs escaping.
std::string queue_change_label(const nlohmann::json& unit) {
  const auto change = count_of(unit, "change");
  return (change ? fmt::format("#{} ", *change) : std::string()) + html_escape(text_of(unit, "move"));
}

// Sorts in place, largest first. The sort is stable, so equal waits keep the order they came in:
// 40, 90, 40 becomes 90, then the first 40, then the second.
void elapsed_order(std::vector<std::pair<std::string, nlohmann::json>>& units) {
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
    return detail_shared_queue_page::elapsed(a.second) > detail_shared_queue_page::elapsed(b.second);
  });
}

namespace detail_shared_queue_page {

// A unit of one tenant's `jobs` answer, which the page keeps while it draws:
// the lists point into the answers rather than copy every job, and each
// unit's wait is read once, not at every comparison of the sort.
struct Unit {
  // Views the string in the context's tenant list, not a copy, so a unit must not outlive that
  // list.
  std::string_view tenant;
  const Json* job = nullptr;
  uint64_t elapsed = 0;
};

// The order of `elapsed_order`, over the page's own units.
void longest_first(std::vector<Unit>& units) {
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.elapsed > b.elapsed; });
}

}  // namespace detail_shared_queue_page

// The six cells follow the column order of the waiting table in shared_queue_page; change one and
// the other has to change with it.
std::vector<std::string> waiting_unit_row(std::string_view tenant, const nlohmann::json& job) {
  namespace d = detail_shared_queue_page;
  const auto position = count_of(job, "position");
  // `detail` is preferred for the last cell, and `why` fills in when it is empty.
  const std::string_view detail = text_of(job, "detail");
  return {"<b>" + html_escape(tenant) + "</b>",
          html_escape(text_of(job, "repo")),
          queue_change_label(job),
          position ? std::to_string(*position) : std::string(),
          html_escape(format_secs_short(d::elapsed(job))),
          "<span class=why>" + html_escape(detail.empty() ? text_of(job, "why") : detail) + "</span>"};
}

// Seven cells, in the column order of the running table. A job with no expected duration gets an
// empty last cell, not a zero.
std::vector<std::string> running_unit_row(std::string_view tenant, const nlohmann::json& job) {
  namespace d = detail_shared_queue_page;
  const auto expected = count_of(job, "expected");
  return {"<b>" + html_escape(tenant) + "</b>",
          html_escape(text_of(job, "repo")),
          queue_change_label(job),
          html_escape(text_of(job, "check")),
          chip_html("run", "running") + " " + html_escape(text_of(job, "backend")),
          html_escape(format_secs_short(d::elapsed(job))),
          expected ? html_escape(format_secs_short(*expected)) : std::string()};
}

std::string shared_queue_page(const OperatorCtx& ctx, const nlohmann::json&) {
  namespace d = detail_shared_queue_page;
  // Holds its own strings because each `capacity` answer is gone at the end of its iteration. The
  // transparent comparison lets the filter below look up a view without building a string.
  std::set<std::string, std::less<>> shared;
  // Each tenant's `jobs` answer, held while the page is drawn: the lists
  // point into them.
  std::vector<Json> answers;
  // At most one answer is added per tenant, so this room is enough and the vector does not grow
  // while units point into its elements.
  answers.reserve(ctx.tenants.size());
  std::vector<d::Unit> waiting, candidates;
  std::vector<std::string> errors;
  for (const std::string& tenant : ctx.tenants) {
    const Json args{{"tenant", tenant}};
    // The two operations fail separately: a tenant whose capacity is unread still has its jobs
    // listed, and one tenant can add two error lines.
    if (auto capacity = ctx.call("capacity", args)) {
      for (const Json& b : list_of(*capacity, "backends"))
        if (text_of(b, "kind") == "compute") shared.emplace(text_of(b, "backend"));
    } else {
      errors.push_back(fmt::format("{}: {}", tenant, op_error_text(capacity.error())));
    }
    if (auto jobs = ctx.call("jobs", args)) {
      // Moved into `answers` before any address is taken, since `jobs` itself ends with this
      // iteration.
      answers.push_back(std::move(*jobs));
      for (const Json& job : items(answers.back()))
        (text_of(job, "state") == "queued" ? waiting : candidates).push_back({tenant, &job, d::elapsed(job)});
    } else {
      errors.push_back(fmt::format("{}: {}", tenant, op_error_text(jobs.error())));
    }
  }
  // Filtered after the loop because a compute backend may be named first by a later tenant's
  // capacity answer. A candidate is a unit in any state but "queued".
  std::vector<d::Unit> running;
  for (const d::Unit& unit : candidates)
    if (shared.contains(text_of(*unit.job, "backend"))) running.push_back(unit);
  d::longest_first(waiting);
  d::longest_first(running);
  // A set, so a tenant counts once: three waiting units of two tenants read "3" and "from 2
  // tenants".
  std::set<std::string_view> waiting_tenants;
  for (const d::Unit& unit : waiting) waiting_tenants.insert(unit.tenant);

  std::string out = main_head("Queue",
                              "Every tenant's units on the shared compute: what runs there now and what waits for room, "
                              "longest wait first.",
                              "");
  for (const std::string& e : errors) {
    out += "<p class=why>Not read: ";
    out += html_escape(e);
    out += "</p>";
  }
  // front() is the longest wait only because of the sort above, and is read only when the list is
  // not empty.
  out += kpi_row({{"Waiting for room", std::to_string(waiting.size()), "from " + d::plural(waiting_tenants.size(), "tenant"), true},
                  waiting.empty() ? Kpi{"Longest wait", "none", "", false}
                                  : Kpi{"Longest wait", html_escape(format_secs_short(waiting.front().elapsed)),
                                        html_escape(waiting.front().tenant), false},
                  {"Running on shared compute", std::to_string(running.size()), "on " + d::plural(shared.size(), "backend"), false}});
  // One vector serves both tables, since clear() keeps its storage; with 5 waiting and 8 running,
  // room for 8 covers both.
  std::vector<LedgerRow> rows;
  rows.reserve(std::max(waiting.size(), running.size()));
  for (const d::Unit& unit : waiting) rows.push_back(waiting_unit_row(unit.tenant, *unit.job));
  out += panel_head("Waiting for room");
  out += ledger_table("Units waiting for room, longest first",
                      {{"Tenant", "", false, false}, {"Repo", "", false, false}, {"PR", "", false, false},
                       {"In its queue", "", true, false}, {"Waited", "", true, false}, {"Why", "", false, true}},
                      rows, "Nothing waits for room.");
  rows.clear();
  for (const d::Unit& unit : running) rows.push_back(running_unit_row(unit.tenant, *unit.job));
  out += panel_head("Running on the shared compute");
  out += ledger_table("Units running on the shared compute",
                      {{"Tenant", "", false, false}, {"Repo", "", false, false}, {"PR", "", false, false},
                       {"Check", "", false, false}, {"Backend", "", false, false}, {"Running for", "", true, false},
                       {"Expected", "", true, true}},
                      rows, "Nothing runs on the shared compute.");
  return out;
}

}  // namespace halvorix::ui
