// The body of the merge queue page: the operations it runs, the queues it
// groups the changes into, the queue it selects and the HTML around tables.

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/queue/change_orders.hpp"
#include "ui/queue/queue_page.hpp"
#include "ui/queue/queue_rows.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_queue_sections {

// The order must match the cells queue_health_row returns, from the queue's link to the time it
// empties; moving one side alone puts numbers under the wrong heading.
const std::vector<LedgerColumn>& health_columns() {
  static const std::vector<LedgerColumn> columns{
      {"Merge queue", "", false, false}, {"Moving", "grow", false, false}, {"Queue", "", true, false},
      {"Testing", "", true, false},      {"Waiting", "", true, false},     {"Failing", "", true, false},
      {"Stalled", "", true, false},      {"Joining", "", true, true},      {"Last merge", "", true, true},
      {"Empty", "", true, true}};
  return columns;
}

// Pairs by position with the six cells of queue_unit_rows.
const std::vector<LedgerColumn>& queue_columns() {
  static const std::vector<LedgerColumn> columns{{"Place", "", true, false},   {"PR", "", false, false},
                                                 {"State", "c-v", false, false}, {"What it is doing", "grow", false, false},
                                                 {"In state", "", true, true}, {"Results", "", true, true}};
  return columns;
}

// Built on each call because the last heading differs by section: "What it is doing" for PRs in
// testing, "Why" for the rest.
std::vector<LedgerColumn> section_columns(std::string_view third) {
  return {{"PR", "", false, false}, {"State", "c-v", false, false}, {std::string(third), "grow", false, false}};
}

// A scope that was not found hides every change instead of falling back to all of them. A change
// without a text repo is visible only when the scope is all.
bool in_scope(const nlohmann::json& move, const ProjectScope& scope) {
  if (scope.is_all()) return true;
  if (scope.is_not_found()) return false;
  const Json* repo = member(move, "repo");
  if (!repo || !repo->is_string()) return false;
  return std::find(scope.repos.begin(), scope.repos.end(), as_text(*repo)) != scope.repos.end();
}

}  // namespace detail_queue_sections

std::vector<QueueGroup> queue_groups(const nlohmann::json& moves) {
  std::vector<QueueGroup> groups;
  for (const auto& m : items(moves)) {
    if (in_no_queue(m)) continue;
    const std::string_view r = text_of(m, "repo"), t = text_of(m, "to");
    // A group is identified by repo and target together, so the same branch name in two repos
    // makes two queues.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const QueueGroup& x) { return x.repo == r && x.to == t; });
    if (g == groups.end()) {
      groups.push_back({std::string(r), std::string(t), {}, {}});
      // push_back may reallocate the vector and invalidate g, so it is fetched again before use.
      g = groups.end() - 1;
    }
    (in_queue_proper(m) ? g->proper : g->outside).push_back(&m);
  }
  for (auto& g : groups) {
    // Everything later relies on this order: queue_units derives each place from the index, and
    // queue_moving takes the first unit as the front of the queue.
    order_by_wait_position(g.proper);
    std::stable_sort(g.outside.begin(), g.outside.end(), [&g](const nlohmann::json* a, const nlohmann::json* b) {
      return blocker_rank_order(*a, *b, g.to);
    });
  }
  // Sorting moves the groups about, so pointers to a group may be taken only after this returns.
  std::stable_sort(groups.begin(), groups.end(), [](const QueueGroup& a, const QueueGroup& b) {
    return queue_parts_order({a.repo, a.to}, {b.repo, b.to});
  });
  return groups;
}

// Gathers the answers, narrows the changes to the scope, groups them, builds the units of each
// queue, then picks one queue to show in full below the table of all queues. The repo and target
// asked for are only a preference: when they match no queue, another one is selected.
Result<std::string> queue_sections(const PageCtx& ctx, std::string_view repo, std::string_view to,
                                   const ProjectScope& scope) {
  namespace d = detail_queue_sections;
  // The one operation the page cannot do without: its failure fails the page. When one of the
  // calls below fails, its part of the context or the notice is just left unfilled.
  auto moves_answer = ctx.call("moves");
  if (!moves_answer) return fail(op_error_text(moves_answer.error()));
  QueueContext context;
  context.now = ctx.now;
  if (auto flow = ctx.call("flow")) context.flow = std::move(*flow);
  if (auto jobs = ctx.call("jobs")) context.jobs = std::move(*jobs);
  // A red unit whose verdict is not in this limited answer is shown as failing without the names
  // of its checks.
  if (auto verdicts = ctx.call("verdicts", nlohmann::json{{"limit", 50}})) context.verdicts = std::move(*verdicts);
  if (auto health = ctx.call("health")) context.health = std::move(*health);
  // An infra incident that pauses checks is named above everything else.
  std::string notice;
  // Fetched before the empty check below, so the incident shows even when no PR is open.
  if (auto alarms = ctx.call("alarms")) notice = incident_notice(*alarms);

  // The groups and units keep pointers into this array, so it must be complete before queue_groups
  // runs and must stay unchanged until the body is built.
  nlohmann::json moves = nlohmann::json::array();
  for (const auto& m : items(*moves_answer))
    if (d::in_scope(m, scope)) moves.push_back(m);

  const std::vector<QueueGroup> groups = queue_groups(moves);
  if (groups.empty()) return notice + "<div class=ledger><p class=empty>No PR is open: nothing waits to merge.</p></div>";

  std::vector<QueueItem> queue_items;
  for (const auto& g : groups) {
    QueueItem item;
    item.group = &g;
    item.units = queue_units(g.proper, g.repo, g.to, context);
    if (context.flow) {
      // The repo's own figure is preferred, with the one for the whole flow as fallback. It is
      // later added to the last expected result to estimate when the queue is empty.
      item.typical_secs = green_to_landed_p50(object_of(object_of(*context.flow, "repos"), g.repo));
      if (!item.typical_secs) item.typical_secs = green_to_landed_p50(*context.flow);
    }
    queue_items.push_back(std::move(item));
  }
  // Points into queue_items, so it is set only after that vector has stopped growing; the tabs
  // compare addresses with it to mark the current page.
  const QueueItem* selected = nullptr;
  for (const auto& item : queue_items)
    if (item.group->repo == repo && item.group->to == to) selected = &item;
  // The strict comparison lets the first of equals win: with 2, 5 and 5 units the second queue is
  // selected.
  if (!selected)
    for (const auto& item : queue_items)
      if (!selected || item.units.size() > selected->units.size()) selected = &item;
  // The views refer to strings inside groups. The count decides whether the labels name the repo
  // beside the target.
  std::set<std::string_view> repos;
  for (const auto& g : groups) repos.insert(g.repo);

  std::string body = notice + panel_head("Is each merge queue moving");
  std::vector<LedgerRow> health_rows;
  for (const auto& item : queue_items) health_rows.push_back(queue_health_row(item, context, repos.size()));
  body += ledger_table("Is each merge queue moving", d::health_columns(), health_rows, "No merge queue.");
  body += "<div class=spacer></div>";
  if (groups.size() >= 2) {
    body += "<nav class=q-tabs aria-label=\"Merge queues\">";
    for (const auto& item : queue_items) {
      const QueueGroup& g = *item.group;
      // The tab counts the changes outside the queue too, so it can exceed the heading below,
      // which counts units only.
      body += fmt::format("<a href=\"{}\"{}>{} <span class=n>{}</span></a>", queue_link(g.repo, g.to),
                          &item == selected ? " aria-current=page" : "", queue_tab_label(g, repos.size()),
                          item.units.size() + g.outside.size());
    }
    body += "</nav>";
  }
  const QueueGroup& sel = *selected->group;
  body += fmt::format("<div class=panel-h><h2>In the merge queue into {} <span class=dim>{}</span></h2></div>",
                      html_escape(sel.to), selected->units.size());
  body += ledger_table(fmt::format("The merge queue into {}, in the order it merges", sel.to), d::queue_columns(),
                       queue_unit_rows(selected->units, 1), "No PR is in this merge queue.");
  struct Section {
    int number;
    std::string title;
    std::string_view third;
  };
  // The numbers are the values blocker_section returns, which queue_section_rows compares against;
  // a kind mapped to another number would appear in none of these tables.
  const Section sections[] = {
      {0, fmt::format("Testing before joining the merge queue into {}", sel.to), "What it is doing"},
      {1, fmt::format("Blocked or failing: PRs into {} that a fix or a person must clear", sel.to), "Why"},
      {2, fmt::format("Drafts into {}, tested once they are ready", sel.to), "Why"},
  };
  for (const auto& s : sections) {
    const auto rows = queue_section_rows(sel.outside, sel, s.number, context, moves);
    if (rows.empty()) continue;
    body += fmt::format("<div class=spacer></div><div class=panel-h><h2>{} <span class=dim>{}</span></h2></div>",
                        html_escape(s.title), rows.size());
    body += ledger_table(s.title, d::section_columns(s.third), rows, "");
  }
  return body;
}

}  // namespace halvorix::ui
