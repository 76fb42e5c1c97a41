/*
 * Builds the workflows page: a table of repos with links to their CI config files or, when both a
 * repo and a branch are given, an editor for one such file. The editor takes its text from the
 * stored file or the posted form, runs the save or import asked for, checks the resulting text,
 * and then draws the message, the check result and the forms. That text is what the steps share:
 * an import replaces it, and both forms carry it back. No state is kept here between requests, so
 * hidden fields bring the repo and branch along.
 */
#include "ui/workflows/workflows_page.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/cost/cost_page.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_workflows_page {

std::string field(const Json& fields, std::string_view key) { return std::string(text_of(fields, key)); }

// Elements that are not strings are skipped, and the text is escaped once after joining: ["lint",
// 3, "unit"] gives "lint, unit". Callers insert the result as finished HTML.
std::string joined_texts(const Json& list) {
  std::string out;
  for (const Json& v : items(list)) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += as_text(v);
  }
  return html_escape(out);
}

std::string shell(const PageCtx& ctx, std::string_view body) {
  return project_page_shell(ctx, NavId::workflows, "Workflows", std::nullopt, body);
}

// Makes one more call for each repo, inside repo_workflows_row. If the list of repos itself fails,
// the error takes the place of the table.
std::string list_view(const PageCtx& ctx) {
  std::string body = main_head("Workflows", "Each repo's CI config files: the checks a PR runs, by event.", "");
  auto repos = ctx.call("repos", Json::object());
  if (!repos) return shell(ctx, body + err_paragraph(op_error_text(repos.error())));
  std::vector<LedgerRow> rows;
  for (const Json& r : items(*repos)) rows.push_back(repo_workflows_row(ctx, text_of(r, "repo")));
  body += ledger_table("Repos and their CI config files", {{"Repo", "", false, false}, {"CI config files", "", false, false}},
                       rows, "No repos registered.");
  return shell(ctx, body);
}

// Both forms in file_view need these: a post without repo or from would make workflows_page show
// the list of repos instead of the file.
std::string hidden_fields(std::string_view repo, std::string_view from) {
  return fmt::format("<input type=hidden name=repo value=\"{}\"><input type=hidden name=from value=\"{}\">",
                     html_escape(repo), html_escape(from));
}

// Blank text is tested first, so a branch with no file yet gets a hint on how to start and not a
// parse error. `check` is the answer for this same `text`; the two have to be passed as a pair.
std::string check_result(const Json& check, std::string_view text) {
  if (ui_trim_text(text).empty())
    return "<p class=dim>No file yet: write one below, or import another CI's workflow.</p>";
  if (!flag_of(check, "ok")) {
    const Json* error = member(check, "error");
    return err_paragraph(error && error->is_string() ? as_text(*error) : "it does not parse");
  }
  std::string out = fmt::format(
      "<p>Into <b>{}</b> · time limit {}{} · only <code>move</code> (a PR's own checks) gates a merge; another event "
      "gates only where it says (blocks).</p>",
      html_escape(text_of(check, "to")), html_escape(text_of(check, "deadline")),
      flag_of(check, "approve") ? " · approval needed" : "");
  out += checks_by_event_table(check);
  std::string waves;
  // Checks within a wave are joined by commas and waves by arrows: [["lint", "unit"], ["e2e"]]
  // reads "lint, unit → e2e". wave_text has already escaped the names, so the line below inserts
  // them as they are.
  for (const Json& wave : list_of(check, "waves")) {
    if (!waves.empty()) waves += " → ";
    waves += wave_text(wave);
  }
  out += fmt::format("<p class=dim>Runs in waves: {}</p>", waves);
  return out;
}

// `do` selects the action of a post. Only save and import have a branch of their own; the Check
// button needs none, because the text is checked on each request anyway.
std::string file_view(const PageCtx& ctx, const Json& fields, bool post, const std::string& repo,
                      const std::string& from) {
  std::string body = main_head(fmt::format("Workflows: {}", repo),
                               fmt::format("<code>.ci/{}.yaml</code> · <a href=\"/workflows\">all repos</a>", html_escape(from)),
                               "");
  auto file = ctx.call("branch_file", Json{{"repo", repo}, {"from", from}});
  std::string text;
  std::string message;
  if (!post) {
    // If the file cannot be read the text stays empty, and check_result then shows its note for a
    // missing file.
    if (file) text = text_of(*file, "text");
  } else {
    // A post works on the text in the form and not on the stored file, so unsaved edits survive a
    // check or a failed save.
    text = field(fields, "text");
    const std::string action = field(fields, "do");
    if (action == "save") {
      auto check = ctx.call("branch_file_check", Json{{"text", text}});
      // Saving goes ahead only after a check that both succeeded as a call and reported ok; in any
      // other case nothing is stored and the edited text stays in the form.
      if (check && flag_of(*check, "ok")) {
        auto saved = ctx.call("save_branch_file", Json{{"repo", repo}, {"from", from}, {"text", text}});
        message = saved ? fmt::format("<p class=ok>Saved: {}</p>", html_escape(saved->dump()))
                        : err_paragraph(op_error_text(saved.error()));
      } else {
        message = "<p class=err>Not saved: the file does not check.</p>";
      }
    } else if (action == "import") {
      auto imported = ctx.call("import_workflow", Json{{"kind", field(fields, "kind")},
                                                       {"text", field(fields, "gh")},
                                                       {"to", field(fields, "to")},
                                                       {"name", field(fields, "ghname")}});
      if (!imported) {
        message = err_paragraph(op_error_text(imported.error()));
      } else {
        // The converted file replaces the text here, before the check below, so the check result
        // and the editor both show the import. When the import fails, the text that came with the
        // form is kept.
        text = text_of(*imported, "yaml");
        message = fmt::format("<p>Imported into the form below (not saved): {} checks, {} lines not mapped.</p>",
                              json_text(member(*imported, "checks")), json_text(member(*imported, "unmapped")));
        std::vector<LedgerRow> rows;
        for (const Json& line : list_of(*imported, "lines")) rows.push_back(imported_line_row(line));
        message += ledger_table("How each line of the workflow became a check",
                                {{"Line", "", false, false}, {"Source", "", false, false}, {"Became", "", false, false},
                                 {"Note", "", false, false}},
                                rows, "No lines.");
      }
    }
  }
  // Has to come after the action, since an import changes the text. If this call fails, `check` is
  // an empty object: text that is not blank is then reported as not parsing, and the import target
  // below falls back to main.
  auto checked = ctx.call("branch_file_check", Json{{"text", text}});
  const Json check = checked ? std::move(*checked) : Json::object();
  body += message;
  body += check_result(check, text);
  const std::string hidden = hidden_fields(repo, from);
  body += fmt::format(
      "<div class=stage><form class=form method=post action=/workflows>{}<textarea aria-label=\"The CI config file\" "
      "name=text rows=28>{}</textarea><div><button class=btn name=do value=check>Check</button> {}</div></form></div>",
      hidden, html_escape(text),
      role_level(ctx.scopes) == 2
          ? "<button class=\"btn btn-ink\" name=do value=save>Save</button> <span class=dim>Saving checks the file "
            "first, then saves it through the config branch's own path.</span>"
          : "<span class=dim>Saving a CI config file is a maintainer's.</span>");
  // Called with no arguments to learn which importers there are. Only the error for an operation
  // not in this build hides the form; after another error the form is drawn with an empty choice.
  auto importers = ctx.call("import_workflow", Json::object());
  body += panel_head("Import a workflow");
  if (!importers && op_not_in_build(importers.error())) {
    body += later_line("Importing another CI's workflow is not done in this build yet.");
    return shell(ctx, body);
  }
  std::string options;
  if (importers) importer_options(options, list_of(*importers, "importers"));
  // A view into `check`, which has to stay alive and unchanged until the form below is written.
  const std::string_view to = text_of(check, "to");
  // The hidden `text` carries the editor's text through an import post, where file_view reads it
  // back; without it a failed import would return an empty editor.
  body += fmt::format(
      "<form class=form method=post action=/workflows>{}<input type=hidden name=text value=\"{}\"><div><select "
      "name=kind aria-label=\"Which CI it is from\">{}</select> file name <input name=ghname value=\"ci.yml\"> target "
      "<input name=to value=\"{}\"></div><textarea aria-label=\"Another CI's workflow\" name=gh rows=10></textarea>"
      "<div><button class=btn name=do value=import>Import into the form</button></div></form>",
      hidden, html_escape(text), options, html_escape(to.empty() ? std::string_view("main") : to));
  return shell(ctx, body);
}

}  // namespace detail_workflows_page

// A failed call leaves `branches` empty, and the row still offers its "new" link, which opens the
// editor on the branch named default.
LedgerRow repo_workflows_row(const PageCtx& ctx, std::string_view repo) {
  std::vector<std::string> branches;
  if (auto files = ctx.call("branch_files", Json{{"repo", repo}}))
    for (const Json& f : items(*files))
      if (f.is_string()) branches.emplace_back(as_text(f));
  std::string links;
  for (const std::string& link : workflow_branch_links(repo, branches)) links += (links.empty() ? "" : " · ") + link;
  return {html_escape(repo),
          fmt::format("{} <a class=dim href=\"/workflows?repo={}&amp;from=default\">new</a>", links,
                      url_encode_component(repo))};
}

LedgerRow imported_line_row(const nlohmann::json& line) {
  const std::string_view how = text_of(line, "how");
  // Only "mapped" and "dropped" have chips of their own; any other value turns red, so a line with
  // an unfamiliar outcome stands out.
  const std::string_view kind = how == "mapped" ? "green" : how == "dropped" ? "run" : "red";
  return {json_text(member(line, "line")), fmt::format("<code>{}</code>", html_escape(text_of(line, "text"))),
          chip_html(kind, how), html_escape(text_of(line, "note"))};
}

std::string wave_text(const nlohmann::json& wave) { return detail_workflows_page::joined_texts(wave); }

// Looks up checks, then `name`, then `key`. A check that is not listed, or has no such list, gives
// an empty cell.
std::string check_list_cell(const nlohmann::json& check, std::string_view name, std::string_view key) {
  const Json* one = member(object_of(check, "checks"), name);
  const Json* list = one ? member(*one, key) : nullptr;
  return list ? detail_workflows_page::joined_texts(*list) : std::string();
}

// Works in two passes, because the header needs the full set of events before the first row is
// written. Events become columns in the order first met: {"lint": ["move"], "unit": ["move",
// "push"]} gives the columns move and push, with one tick for lint and two for unit.
std::string checks_by_event_table(const nlohmann::json& check) {
  const Json& matrix = object_of(check, "matrix");
  std::vector<std::string> events;
  for (const auto& [name, list] : matrix.items())
    for (const Json& e : items(list))
      if (e.is_string() && std::find(events.begin(), events.end(), as_text(e)) == events.end())
        events.emplace_back(as_text(e));
  std::string out =
      "<div class=ledger tabindex=0 role=region aria-label=\"Checks by event\"><table class=lt><caption class=sr>Checks "
      "by event</caption><thead><tr><th scope=col>Check</th>";
  for (const auto& e : events) out += fmt::format("<th scope=col>{}</th>", html_escape(e));
  out += "<th scope=col>needs</th><th scope=col>after</th></tr></thead><tbody>";
  for (const auto& [name, list] : matrix.items()) {
    out += fmt::format("<tr><td class=c-move>{}</td>", html_escape(name));
    for (const auto& e : events) {
      const auto runs = items(list);
      const bool on = std::any_of(runs.begin(), runs.end(), [&](const Json& v) { return v.is_string() && as_text(v) == e; });
      out += on ? "<td class=ok>✓</td>" : "<td></td>";
    }
    // These cells come back escaped from check_list_cell and go in as they are, unlike the name
    // above.
    out += fmt::format("<td>{}</td><td>{}</td></tr>", check_list_cell(check, name, "needs"),
                       check_list_cell(check, name, "after"));
  }
  out += "</tbody></table></div>";
  return out;
}

std::string workflows_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_workflows_page;
  const std::string repo = d::field(fields, "repo");
  const std::string from = d::field(fields, "from");
  // Both are needed to name a file; with either one empty, the list of repos is shown, even for a
  // post.
  if (repo.empty() || from.empty()) return d::list_view(ctx);
  return d::file_view(ctx, fields, post, repo, from);
}

// Appends to `out` and leaves what is there. The option's value is the `kind` that an import post
// sends back.
void importer_options(std::string& out, std::span<const nlohmann::json> importers) {
  for (const Json& i : importers)
    out += fmt::format("<option value=\"{}\">{}</option>", html_escape(text_of(i, "kind")), html_escape(text_of(i, "title")));
}

}  // namespace halvorix::ui
