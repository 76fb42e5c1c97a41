/*
 * Renders the changes that are built but not live, from one `unshipped` operation call that the
 * query can narrow to one repo. The page runs from a summary, through what the time estimate
 * leaves out, to a section per repo with its drain times and one table per stage. The rows and
 * stage lookups come from shared helpers, and the item pointers they return are used while the
 * answer is still held.
 */
#include "ui/flow/flow_pages.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/front/front_parts.hpp"
#include "ui/rows.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

std::string unshipped_page(const PageCtx& ctx, const nlohmann::json& query) {
  const std::string_view repo = text_of(query, "repo");
  auto answer = ctx.call("unshipped", repo.empty() ? Json::object() : Json{{"repo", repo}});
  std::string body = main_head("Built but not live",
                               "Every change between a push and a release: where it is, how long it has been there, "
                               "and what holds it.",
                               "");
  // The summary takes the whole result, failure included, so it is added before the check below.
  // On failure it is the only content under the heading.
  body += unshipped_summary(answer);
  if (!answer) return project_page_shell(ctx, NavId::unshipped, "Built but not live", std::nullopt, body);
  const Json& u = *answer;
  // Entries that are not strings are skipped, and the list is gathered first so that its
  // introduction appears only when something is left to list.
  std::string missing;
  for (const auto& m : list_of(object_of(u, "eta"), "missing"))
    if (m.is_string()) missing += "<li>" + html_escape(as_text(m)) + "</li>";
  if (!missing.empty())
    body += "<p class=dim>Not measured, so not counted in the time:</p><ul class=dim>" + missing + "</ul>";
  for (const auto& [name, part] : object_of(u, "repos").items()) {
    body += panel_head(fmt::format("{}: {} built, not live", name, count_of(part, "total").value_or(0)));
    const Json& eta = object_of(part, "eta");
    // A repo without legs in its estimate gets neither the drain sentence nor the table.
    if (const auto legs = list_of(eta, "legs"); !legs.empty()) {
      std::vector<LedgerRow> rows;
      for (const auto& leg : legs) rows.push_back(unshipped_line_row(leg));
      body += "<p>Drains in " + html_escape(drain_text(eta)) + "</p>" +
              ledger_table("How it drains", {{"Stage", "", false, false}, {"p50", "", true, true}, {"p90", "", true, true}},
                           rows, "");
    }
    // The answer's labels set which stages are looked up and in what order, the same for each
    // repo.
    for (const auto& l : list_of(u, "labels")) {
      const auto [stage, stage_label] = unshipped_stage_label(l);
      std::vector<LedgerRow> rows;
      // A null value stands in when a repo has no items; being static, it is there for the
      // reference passed to entries_in_stage.
      static const Json no_items;
      const Json* part_items = member(part, "items");
      for (const Json* item : entries_in_stage(part_items ? *part_items : no_items, stage))
        rows.push_back(unshipped_row(*item));
      // Stages with no rows are dropped before their heading is written, so the count in brackets
      // is at least 1.
      if (rows.empty()) continue;
      const std::string label = html_escape(stage_label);
      body += fmt::format("<h3 id=\"{}\">{} ({})</h3>", stage, label, rows.size()) +
              ledger_table(stage_label,
                           {{"Change", "", false, false},
                            {"Where", "", false, true},
                            {"Age", "", true, true},
                            {"What blocks it", "", false, false},
                            {"Whose turn", "", false, true}},
                           rows, "");
    }
  }
  return project_page_shell(ctx, NavId::unshipped, "Built but not live", std::nullopt, body);
}

}  // namespace halvorix::ui
