#pragma once
// The workflows page at /workflows: each repo's branch files, and one file
// in a text area with what it means (its target, time limit, which checks
// run on which events and the waves they run in), a check, a save for a
// maintainer and an import of another CI's workflow into the form. Runs
// `repos`, `branch_files`, `branch_file`, `branch_file_check`,
// `save_branch_file` and `import_workflow`; called by the page router.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string workflows_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);

// One repo of the list: its name and a link to each branch file, then "new".
LedgerRow repo_workflows_row(const PageCtx& ctx, std::string_view repo);
// One line of an imported workflow: its number, text, what it became, note.
LedgerRow imported_line_row(const nlohmann::json& line);
// A wave's check names joined with ", ", escaped.
std::string wave_text(const nlohmann::json& wave);
// The `needs` or `after` of one check of a check's answer, escaped.
std::string check_list_cell(const nlohmann::json& check, std::string_view name, std::string_view key);
// The table of which check runs on which event, with `needs` and `after`.
std::string checks_by_event_table(const nlohmann::json& check);
// "<option value="kind">title</option>" per importer, escaped, appended.
void importer_options(std::string& out, std::span<const nlohmann::json> importers);

}  // namespace halvorix::ui
