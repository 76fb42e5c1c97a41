/*
 * Turns the answers of the moves, costs and jobs calls into one HTML page. The moves are narrowed
 * in steps: by project scope, then by author, target and search text, then by state. The lookups
 * the rows share come from the first step and the tab counts from the second, so neither depends
 * on the tab chosen. What is left is sorted by stored keys and written by change_row, while
 * changes_url carries the current filters into the links. A failed moves call ends the page with
 * its error; failed costs or jobs only leave it with less to show.
 */
#include "ui/changes/changes_page.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ui/changes/change_groups.hpp"
#include "ui/page_router.hpp"
#include "ui/project_bar.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_changes_page {

std::string lowered(std::string_view text) { return lower_case(text); }

std::vector<LedgerColumn> columns() {
  return {{"PR", "", false, false},     {"State", "c-v", false, false}, {"What it waits on", "grow", false, false},
          {"Place", "", true, false},   {"Results", "", true, true},    {"Cost", "", true, true},
          {"Author", "", false, true}};
}

// An empty value gives an empty string, which the callers take as a pair to leave out.
std::string pair_of(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  return std::string(key) + "=" + url_encode_component(value);
}

}  // namespace detail_changes_page

// Empty pairs are dropped: state "testing" with mine set and the rest empty gives
// /changes?state=testing&amp;mine=1. The pairs are joined with an escaped ampersand because the
// result goes straight into href attributes; it is not fit for use outside markup.
std::string changes_url(std::string_view state, bool mine, std::string_view target, std::string_view q,
                        std::string_view project) {
  namespace d = detail_changes_page;
  std::string joined;
  for (const auto& part : {d::pair_of("state", state), d::pair_of("mine", mine ? "1" : ""),
                           d::pair_of("target", target), d::pair_of("q", q), d::pair_of("project", project)}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "&amp;";
    joined += part;
  }
  return joined.empty() ? std::string("/changes") : "/changes?" + joined;
}

// The wait is tested as well as the group because the state decides the group first: a red change
// still waiting on the train is in group 2, yet its queue wait calls for the jobs.
bool change_needs_jobs(const nlohmann::json& view) {
  const uint8_t group = change_state_group(view);
  const std::string_view on = text_in(view, "wait", "on");
  return group <= 1 || on == "train" || on == "ahead";
}

// The find text must already be in lower case, since only the view's side is lowered here. It
// matches anywhere in the joined text, so "#12" also finds PR 123, and a text of nothing but #
// signs matches every change.
bool change_matches_find(std::string_view find, const nlohmann::json& view) {
  while (find.starts_with('#')) find.remove_prefix(1);
  if (find.empty()) return true;
  const auto change = count_of(view, "change");
  const std::string text =
      detail_changes_page::lowered(fmt::format("#{} {} {} {} {}", change ? std::to_string(*change) : std::string(),
                                               text_of(view, "from"), text_of(view, "to"), text_of(view, "author"),
                                               text_of(view, "repo")));
  return text.find(find) != std::string::npos;
}

std::string changes_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_changes_page;
  const std::string state(text_of(query, "state"));
  const bool mine = !text_of(query, "mine").empty();
  const std::string target(text_of(query, "target"));
  const std::string q(text_of(query, "q"));
  const std::string find = d::lowered(ui_trim_text(q));
  const ProjectScope scope = project_scope(ctx, query);
  if (scope.is_not_found())
    return project_page_shell(ctx, NavId::changes, "Changes", std::nullopt, project_not_found_page("/changes", scope));
  const std::string project = scope.is_one() ? scope.name : std::string();
  const std::string viewer = d::lowered(ctx.user_name);

  auto answer = ctx.call("moves");
  if (!answer)
    return project_page_shell(ctx, NavId::changes, "Changes", std::nullopt, err_paragraph(op_error_text(answer.error())));
  // Holds pointers into the moves answer, not copies. The lookups, the filtered lists and the
  // sorted list pass the same pointers on, so the answer must stay alive and unchanged until the
  // rows are written.
  std::vector<const nlohmann::json*> in_scope;
  for (const auto& m : items(*answer)) {
    if (!scope.is_all()) {
      const std::string_view repo = text_of(m, "repo");
      if (std::find(scope.repos.begin(), scope.repos.end(), repo) == scope.repos.end()) continue;
    }
    in_scope.push_back(&m);
  }

  ChangeLookups lookups;
  lookups.now = ctx.now;
  // A failed costs call is not reported; the cost cells just stay empty.
  if (auto costs = ctx.call("costs"))
    for (const auto& c : list_of(*costs, "by_change"))
      if (auto cost = count_of(c, "cost"))
        lookups.costs[{std::string(text_of(c, "repo")), std::string(text_of(c, "move"))}] = *cost;
  // Taken from the whole scope, so the target menu still offers the other targets after one is
  // chosen.
  std::set<std::string> repos, targets;
  for (const auto* m : in_scope) {
    if (const Json* r = member(*m, "repo"); r && r->is_string()) repos.emplace(as_text(*r));
    if (const Json* t = member(*m, "to"); t && t->is_string()) targets.emplace(as_text(*t));
  }
  lookups.distinct_repos = repos.size();
  const nlohmann::json null_jobs;
  nlohmann::json jobs;
  // The jobs are asked for once, and only if some change in scope needs them. Otherwise, or when
  // the call fails, jobs stays null and the index below stays empty.
  if (std::any_of(in_scope.begin(), in_scope.end(), [](const nlohmann::json* m) { return change_needs_jobs(*m); }))
    if (auto got = ctx.call("jobs")) jobs = std::move(*got);
  lookups.jobs = &jobs;
  // Each row's sentence looks at the jobs of its repo only.
  lookups.running_by_repo.emplace();
  for (const auto& j : items(jobs))
    if (text_of(j, "state").starts_with("running")) {
      auto& list = (*lookups.running_by_repo)[std::string(text_of(j, "repo"))];
      if (!list.is_array()) list = nlohmann::json::array();
      list.push_back(j);
    }
  // Runs over the scope and not the filtered list, so a row can name the changes ahead of it, or
  // the one it is stacked on, even when a filter hides them.
  for (const auto* m : in_scope) {
    const auto change = count_of(*m, "change");
    const std::string_view on = text_in(*m, "wait", "on");
    const auto position = count_in(*m, "wait", "position");
    if ((on == "train" || on == "ahead") && position && change)
      lookups.trains[{std::string(text_of(*m, "repo")), std::string(text_of(*m, "to"))}].emplace_back(*position, *change);
    if (change) lookups.by_number[{std::string(text_of(*m, "repo")), *change}] = m;
  }
  // Pairs compare by position first and then by change number, which settles equal positions.
  for (auto& [key, list] : lookups.trains) std::sort(list.begin(), list.end());

  // The changes that pass every filter but the state. The tab counts and the head line use this
  // list, so they stay the same when another tab is chosen.
  std::vector<const nlohmann::json*> shown;
  for (const auto* m : in_scope) {
    if (mine && d::lowered(text_of(*m, "author")) != viewer) continue;
    if (!target.empty() && text_of(*m, "to") != target) continue;
    if (!change_matches_find(find, *m)) continue;
    shown.push_back(m);
  }
  const ChangeGroup* group = change_group_by_key(state);
  // Each key is worked out once: equal keys keep the answer's order.
  std::vector<std::pair<std::array<uint64_t, 4>, const nlohmann::json*>> keyed;
  for (const auto* m : shown) {
    // A state that is a display group's key selects by group, and another value must equal the
    // view's state exactly: "waiting" also lists green changes, while "conflict" lists only those
    // whose state is conflict.
    if (group ? group->holds(*m) : (state.empty() || state == "all" || text_of(*m, "state") == state))
      keyed.emplace_back(change_sort_key(*m), m);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return change_key_less(a.first, b.first); });
  std::vector<const nlohmann::json*> listed;
  listed.reserve(keyed.size());
  for (const auto& [key, m] : keyed) listed.push_back(m);
  const size_t open = shown.size();
  const size_t needs = std::count_if(shown.begin(), shown.end(), [](const nlohmann::json* m) {
    const uint8_t g = change_state_group(*m);
    return g == 2 || g == 3;
  });

  std::string body = main_head("Changes",
                               fmt::format("{} open · {} need{} a person<span class=refresh> · <a href=\"{}\">Refresh</a></span>",
                                           open, needs, needs == 1 ? "s" : "",
                                           changes_url(state, mine, target, q, project)),
                               "");
  // The project pair is left out, unlike in changes_url, because project_cards gets the scope as
  // its own argument.
  const std::vector<std::string> kept_parts{d::pair_of("state", state), d::pair_of("mine", mine ? "1" : ""),
                                            d::pair_of("target", target), d::pair_of("q", q)};
  std::vector<std::string> extra;
  for (const auto& p : kept_parts)
    if (!p.empty()) extra.push_back(p);
  body += project_cards(ctx, "/changes", scope, extra);
  body += scope_note(scope, "the changes below are the ones in its repos.");

  body += "<div class=ledger><div class=cars>";
  for (const auto& g : CHANGE_GROUPS) {
    const bool front = state == g.key;
    const size_t count = std::count_if(shown.begin(), shown.end(), [&g](const nlohmann::json* m) { return g.holds(*m); });
    body += fmt::format("<a class=\"car{}\" href=\"{}\"{}>{} {}</a>", front ? " front" : "",
                        changes_url(g.key, mine, target, q, project), front ? " aria-current=page" : "", g.label, count);
  }
  // This count can exceed the sum of the tabs above, since a change in group 9 belongs to no
  // display group.
  body += fmt::format("<a class=\"car{}\" href=\"{}\">All {}</a>", state.empty() || state == "all" ? " front" : "",
                      changes_url("", mine, target, q, project), open);
  body += "</div>";
  std::vector<SelectOption> options{{"", "any"}};
  for (const auto& t : targets) options.push_back({t, t});
  const std::string fields = checkbox_field("mine", "Mine", mine) + select_field("target", "Target", options, target, true) +
                             text_field("q", "Find", q, "#123, branch, author", true, true);
  // State and project have no field in the form, so they are handed over as pairs beside the
  // fields.
  body += filter_bar("/changes", "Filter the changes", {{"state", state}, {"project", project}}, fields, "Show");
  body += "</div><div class=spacer></div>";

  std::vector<LedgerRow> rows, superseded;
  for (const auto* m : listed) {
    // Superseded changes go to the folded table unless their own tab is chosen, where folding them
    // would leave the main table empty. Both tables keep the sorted order.
    if (state != "superseded" && change_state_group(*m) == 8)
      superseded.push_back(change_row(*m, lookups));
    else
      rows.push_back(change_row(*m, lookups));
  }
  body += ledger_table("Open PRs and what each waits on", d::columns(), rows, "No PR matches.");
  if (!superseded.empty())
    body += fmt::format("<div class=spacer></div><details class=\"ledger folded\"><summary>{} superseded</summary>{}</details>",
                        superseded.size(), ledger_table("Superseded PRs", d::columns(), superseded, ""));
  // Live: a change opened, moved or landed shows without a reload.
  return project_page_shell(ctx, NavId::changes, "Changes", Refresh(30), body);
}

}  // namespace halvorix::ui
