/*
 * Builds the HTML that lets a reader pick a project and keeps a page's links inside it, plus the
 * table of projects with their repos and change counts. project_nav works on a finished page: it
 * swaps the empty slot for a switcher and then, for a current project, runs the whole text through
 * a rewriter that puts the project in front of page paths. The cards and the projects page instead
 * fetch the projects through the request's context. Parameters ending in `_html` are inserted as
 * they come, so callers escape them first.
 */
#include "ui/project_bar.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/web/page_paths.hpp"
#include "ui/page_router.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_project_bar {

// project_nav looks this text up byte for byte, so the markup that leaves the slot must match it
// exactly, down to the unquoted class.
constexpr std::string_view kSlot = "<span class=project-slot></span>";

}  // namespace detail_project_bar

// The number of items decides the shape: none gives an empty string, one gives a plain tag with
// nothing to open and no manage link, and two or more give a menu. Hrefs and labels are escaped
// here, so the items hold raw text.
std::string project_switcher(std::string_view label, const std::vector<PickerItem>& items,
                             const std::optional<std::string>& manage_link) {
  if (items.empty()) return {};
  if (items.size() == 1) return "<span class=\"tag project-one\" title=\"Project\">" + html_escape(label) + "</span>";
  const std::string l = html_escape(label);
  std::string out = "<details class=\"picker project-picker\"><summary class=\"switch\" aria-label=\"Project: " + l +
                    ". Choose another\"><span class=\"project-name\">" + l +
                    "</span><span class=\"chev\" aria-hidden=\"true\">▾</span></summary><nav class=\"menu\" "
                    "aria-label=\"Projects\">";
  for (const auto& item : items) {
    out += "<a href=\"" + html_escape(item.href) + "\"";
    if (item.current) out += " aria-current=\"page\"";
    out += ">" + html_escape(item.label) + "</a>";
  }
  // scope_links_to_project recognises this link by its exact opening text, class before href, and
  // leaves it alone; reordering the attributes would break that match.
  if (manage_link) out += "<a class=\"manage\" href=\"" + html_escape(*manage_link) + "\">Manage projects</a>";
  out += "</nav></details>";
  return out;
}

std::string project_nav(std::string html, std::string_view page_path, const std::optional<std::string>& current,
                        const std::vector<std::pair<std::string, std::string>>& projects) {
  std::string label = "All projects";
  if (current)
    for (const auto& [name, title] : projects)
      if (name == *current) label = title;
  std::vector<PickerItem> items;
  // Offered from two projects up, and marked as current when no single project is. The query is
  // appended directly, so `page_path` must not carry one already.
  if (projects.size() >= 2) items.push_back({std::string(page_path) + "?project=all", "All projects", !current});
  for (auto& item : project_switch_links(projects, page_path, current)) items.push_back(std::move(item));
  const std::string switcher = project_switcher(label, items, "/projects");
  // The switcher goes in before the links are rewritten, so its own links pass through the
  // rewriter too. A page without the slot gets no switcher, but its links are still prefixed for a
  // current project.
  const size_t at = html.find(detail_project_bar::kSlot);
  if (at != std::string::npos) html.replace(at, detail_project_bar::kSlot.size(), switcher);
  if (current) return scope_links_to_project(html, *current);
  return html;
}

// Copies the page in one pass, stopping at each link or form target that starts with a slash. For
// project `web`, a link to /queue?repo=a becomes /web/queue?repo=a if /queue is a project page.
std::string scope_links_to_project(std::string_view html, std::string_view project) {
  constexpr std::string_view kMarkers[] = {"href=\"/", "action=\"/", "action=/"};
  std::string out;
  out.reserve(html.size() + 256);
  const std::string prefix = "/" + url_encode_component(project);
  size_t at = 0;
  while (at < html.size()) {
    size_t best = std::string_view::npos, best_len = 0;
    // Takes the nearest marker from `at` on. npos is the largest size_t, so a marker that is not
    // found never wins the comparison.
    for (auto m : kMarkers) {
      const size_t found = html.find(m, at);
      if (found < best) {
        best = found;
        best_len = m.size();
      }
    }
    if (best == std::string_view::npos) {
      out.append(html.substr(at));
      break;
    }
    // Up to and including the marker without its final "/".
    out.append(html.substr(at, best + best_len - 1 - at));
    // The path begins at the marker's own slash, so it is never empty and `at` moves forward on
    // each round.
    const size_t path_start = best + best_len - 1;
    // The space and ">" end the unquoted action form. A query or fragment is not part of the path;
    // the next round copies it unchanged.
    size_t path_end = html.find_first_of(" \"#>?", path_start);
    if (path_end == std::string_view::npos) path_end = html.size();
    const std::string_view path = html.substr(path_start, path_end - path_start);
    // A path stays as it is for the manage link, for a link that asks for all projects, for a path
    // that is no project page, and for one that already has a project prefix, which would
    // otherwise get a second.
    const bool keep = std::string_view(out).ends_with("<a class=\"manage\" href=\"") ||
                      html.substr(path_end).starts_with("?project=all") || !daemon::is_project_page_path(path) ||
                      daemon::split_project_prefix(path).has_value();
    if (!keep) {
      out += prefix;
      // The front page becomes /web rather than /web/, since the bare slash is dropped.
      if (path != "/") out.append(path);
    } else {
      out.append(path);
    }
    at = path_end;
  }
  return out;
}

std::string project_card_link(std::string_view page_path, const std::vector<std::string>& extra_parts,
                              std::string_view label_html, std::string_view own_part, bool front) {
  std::vector<std::string> parts{std::string(own_part)};
  parts.insert(parts.end(), extra_parts.begin(), extra_parts.end());
  return fmt::format("<a class=\"car{}\" href=\"{}\">{}</a>", front ? " front" : "", url_with_query(page_path, parts),
                     label_html);
}

// A failed or empty project list gives no cards instead of an error, so the rest of the caller's
// page can still show.
std::string project_cards(const PageCtx& ctx, std::string_view page_path, const ProjectScope& scope,
                          const std::vector<std::string>& extra_parts) {
  auto projects = fetch_projects(ctx);
  if (!projects || projects->empty()) return {};
  std::string out = "<div class=ledger><div class=cars aria-label=\"Project\"><span class=dim>" +
                    html_escape(ctx.tenant_id) + " /</span> ";
  // The first card passes an empty own part because it names no project; the others put their
  // project ahead of the extra parts.
  out += project_card_link(page_path, extra_parts, "<b>all projects</b>", "", scope.is_all());
  for (const auto& p : *projects) {
    const std::string_view name = text_of(p, "name");
    out += project_card_link(page_path, extra_parts, html_escape(name), "project=" + url_encode_component(name),
                             scope.is_one() && scope.name == name);
  }
  out += "</div></div><div class=spacer></div>";
  return out;
}

std::string scope_note(const ProjectScope& scope, std::string_view sentence_html) {
  if (!scope.is_one()) return {};
  return "<p class=dim>Scoped to <b>" + html_escape(scope.name) + "</b>: " + std::string(sentence_html) +
         " Everything else on this page is the whole tenant's.</p>";
}

// Empty unless the scope is not found. `all_link` goes into the href unescaped, so it must already
// be fit for an attribute.
std::string project_not_found_page(std::string_view all_link, const ProjectScope& scope) {
  if (!scope.is_not_found()) return {};
  return main_head("Project not found", "No project called " + html_escape(scope.name) + ".", "") +
         err_paragraph(scope.message) + "<p class=dim><a href=\"" + std::string(all_link) +
         "\">Show all projects</a> · <a href=\"/projects\">Projects</a></p>";
}

// The six cells of a row follow the order of the columns in projects_page, so a change to one
// needs the same change in the other.
std::vector<LedgerRow> project_rows(const std::vector<nlohmann::json>& projects, const nlohmann::json& moves) {
  std::vector<LedgerRow> rows;
  for (const auto& p : projects) {
    const std::string_view name = text_of(p, "name");
    std::string_view title = text_of(p, "title");
    // The title is only for display: the link below carries the name even when a title exists.
    if (title.empty()) title = name;
    const std::string suffix = flag_of(p, "auto") ? " <span class=dim>made for its repo</span>"
                                                  : " <span class=dim>" + html_escape(name) + "</span>";
    std::vector<std::string_view> repos;
    for (const auto& r : list_of(p, "repos"))
      if (r.is_string()) repos.push_back(as_text(r));
    std::string repo_cell;
    for (const auto& span : why_spans(std::vector<std::string>(repos.begin(), repos.end())))
      repo_cell += (repo_cell.empty() ? "" : " ") + span;
    // Both counts run over the same moves and repos; only the last argument differs, to pick out
    // the red ones.
    const uint64_t open = project_item_count(items(moves), repos, false);
    const uint64_t red = project_item_count(items(moves), repos, true);
    // A missing budget and a budget of zero both show as a dash.
    const auto budget = count_of(p, "budget");
    rows.push_back({"<a href=\"/changes?project=" + url_encode_component(name) + "\"><b>" + html_escape(title) +
                        "</b></a>" + suffix,
                    repo_cell, std::to_string(repos.size()), std::to_string(open), std::to_string(red),
                    budget && *budget ? format_usd_micros(*budget) : "—"});
  }
  return rows;
}

std::string projects_page(const PageCtx& ctx) {
  auto projects = fetch_projects(ctx);
  if (!projects)
    return project_page_shell(ctx, NavId::projects, "Projects", std::nullopt,
                              err_paragraph(op_error_text(projects.error())));
  // A failed `moves` does not fail the page: an empty array takes its place, so the projects are
  // still listed, with nothing to count.
  const auto moves = ctx.call("moves");
  const nlohmann::json none = nlohmann::json::array();
  const size_t n = projects->size();
  // The interval in this sentence and the one given to the shell at the end are separate literals
  // and must be changed together.
  std::string body = main_head(
      "Projects",
      fmt::format("{} · {} project{} · a project groups repos; pick one to scope Changes, Cost and Waste<span "
                  "class=refresh> · reloads every {} s</span>",
                  html_escape(ctx.tenant_id), n, n == 1 ? "" : "s", 10),
      "");
  body += panel_head(ctx.tenant_id + " / projects / repos");
  body += ledger_table("The projects of this tenant and the repos in each",
                       {{"Project", "", false, false},
                        {"Repos", "", false, false},
                        {"Repos", "", true, false},
                        {"Open changes", "", true, false},
                        {"Red", "", true, false},
                        {"Budget", "", true, true}},
                       project_rows(*projects, moves ? *moves : none),
                       "No projects yet: a repo registered without one gets a project of its own.");
  return project_page_shell(ctx, NavId::projects, "Projects", 10, body);
}

}  // namespace halvorix::ui
