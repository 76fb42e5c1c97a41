/*
 * Maps a request path to its page and narrows what that page can see to the project in the query.
 * page_router settles the project first, then gives the page a copy of the context whose op call
 * is wrapped by project_scoped_call. The wrapper passes each operation on, cuts arrays in the
 * answer to the scope's repos and, for `moves`, adds project titles. Those titles are fetched at
 * most once per request, through a cell the wrapper shares. The scope and the titles are read
 * through the original context, not the wrapped one.
 */
#include "ui/page_router.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/account/account_page.hpp"
#include "ui/brain/brain_page.hpp"
#include "ui/analysis/analysis_page.hpp"
#include "ui/autofix/autofix_page.hpp"
#include "ui/changes/changes_page.hpp"
#include "ui/front/front_page.hpp"
#include "ui/help/glossary_page.hpp"
#include "ui/cost/cost_page.hpp"
#include "ui/jobs/jobs_page.hpp"
#include "ui/changes/tests_page.hpp"
#include "ui/later/releases_page.hpp"
#include "ui/flow/flow_pages.hpp"
#include "ui/machines/backends_page.hpp"
#include "ui/machines/machines_page.hpp"
#include "ui/move/move_page.hpp"
#include "ui/move/rate_page.hpp"
#include "ui/work/work_page.hpp"
#include "ui/not_found.hpp"
#include "ui/project_bar.hpp"
#include "ui/queue/queue_page.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/workflows/workflows_page.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"

namespace halvorix::ui {

namespace detail_page_router {

// The pages of later builds: their rail entry and title.
struct LaterPage {
  std::string_view path;
  NavId nav;
  std::string_view title;
};

// A row added here makes its path answer 501 with the not-in-build page, provided no earlier
// branch of page_router takes that path.
constexpr std::array<LaterPage, 0> kLater{};

constexpr std::array<std::string_view, 18> kPostPaths{
    "/me",        "/move",     "/work",      "/questions", "/rate",     "/jobs",
    "/tests",     "/autofix",  "/releases",  "/backends",  "/machines", "/workflows",
    "/settings",  "/settings/setup", "/settings/budget", "/settings/members", "/settings/secrets",
    "/settings/notifications"};

// Paths match whole, so the "/me" row does not cover "/me/tokens". "/settings/secrets" is turned
// down before the table is read, though the table lists it, and page_router then gives no answer
// to such a post.
bool takes_post(std::string_view path) {
  if (path == "/settings/secrets") return false;
  for (auto p : kPostPaths)
    if (p.size() == path.size() && p == path) return true;
  return false;
}

std::optional<LaterPage> later_page(std::string_view path) {
  for (const auto& p : kLater)
    if (p.path.size() == path.size() && p.path == path) return p;
  return std::nullopt;
}

// Decides whether a request gets a title cell. Without one, project_scoped_call adds no titles and
// saves the extra `projects` call.
bool gets_titles(std::string_view path, bool post) {
  if (post) return path == "/work" || path == "/questions";
  return path == "/" || path == "/moves" || path == "/queue" || path == "/changes" || path == "/questions" ||
         path == "/work";
}

// An alarm names its repo in its subject ("acme/app" or "acme/app main"),
// not in a `repo` field: on a project's page an alarm about a repo of
// another project is dropped like any other element of another repo.
void retain_alarms_in_scope(nlohmann::json& alarms, const ProjectScope& scope) {
  // Past this line the value is an array, which get_ref needs, as it throws on another type.
  if (!alarms.is_array() || scope.is_all()) return;
  std::erase_if(alarms.get_ref<nlohmann::json::array_t&>(), [&](const nlohmann::json& alarm) {
    // An alarm with a string `repo` is left to retain_in_scope, which project_scoped_call runs
    // afterwards.
    if (const Json* repo = member(alarm, "repo"); repo && repo->is_string()) return false;
    const std::string_view subject = text_of(alarm, "subject");
    // "acme/app main" gives "acme/app"; with no space find returns npos and the whole subject is
    // taken.
    const std::string_view repo = subject.substr(0, subject.find(' '));
    // Without a slash the subject names no repo, so the alarm is kept on each project's page.
    if (repo.find('/') == std::string_view::npos) return false;
    return scope.is_not_found() || std::find(scope.repos.begin(), scope.repos.end(), repo) == scope.repos.end();
  });
}

}  // namespace detail_page_router

Result<std::vector<nlohmann::json>> fetch_projects(const PageCtx& ctx) {
  HX_ASSIGN(nlohmann::json answer, ctx.call("projects"));
  std::vector<nlohmann::json> out;
  for (const auto& p : items(answer)) out.push_back(p);
  return out;
}

// Reads the `project` of the query. A missing, empty or non-string value, or "all", leaves the
// default scope.
ProjectScope project_scope(const PageCtx& ctx, const nlohmann::json& query) {
  ProjectScope scope;
  const Json* asked = member(query, "project");
  if (!asked || !asked->is_string() || as_text(*asked).empty() || as_text(*asked) == "all") return scope;
  const std::string name(as_text(*asked));
  auto projects = fetch_projects(ctx);
  scope.name = name;
  // A failed lookup becomes not_found with the error as its message, so a request for one project
  // does not quietly widen to the whole tenant.
  if (!projects) {
    scope.kind = ProjectScope::Kind::not_found;
    scope.message = op_error_text(projects.error());
    return scope;
  }
  for (const auto& p : *projects) {
    // The query may give a name or an id. The scope takes the project's own name either way, and
    // that is what `flow` and `autofix` are later sent.
    if (text_of(p, "name") != name && text_of(p, "id") != name) continue;
    const Json* n = member(p, "name");
    scope.kind = ProjectScope::Kind::one;
    scope.name = n && n->is_string() ? std::string(as_text(*n)) : std::string();
    for (const auto& repo : list_of(p, "repos"))
      if (repo.is_string()) scope.repos.emplace_back(as_text(repo));
    return scope;
  }
  scope.kind = ProjectScope::Kind::not_found;
  scope.message = fmt::format("{} has no project `{}`.", ctx.tenant_id, name);
  return scope;
}

std::map<std::string, std::string> repo_project_titles(const PageCtx& ctx) {
  std::map<std::string, std::string> out;
  auto projects = fetch_projects(ctx);
  // With fewer than two projects a title would tell nothing apart, so the map stays empty and
  // tag_project_titles returns at once. A failed lookup ends the same way, without an error.
  if (!projects || projects->size() < 2) return out;
  for (const auto& p : *projects) {
    std::string title(text_of(p, "title"));
    if (title.empty()) title = std::string(text_of(p, "name"));
    // A repo listed by two projects keeps the title of the later one.
    for (const auto& repo : list_of(p, "repos"))
      if (repo.is_string()) out[std::string(as_text(repo))] = title;
  }
  return out;
}

// Changes the list in place. Elements that are not objects, or whose repo has no title, stay as
// they are.
void tag_project_titles(const std::map<std::string, std::string>& titles, nlohmann::json& list) {
  if (titles.empty() || !list.is_array()) return;
  for (auto& element : list) {
    if (!element.is_object()) continue;
    auto it = titles.find(std::string(text_of(element, "repo")));
    if (it != titles.end() && member(element, "repo") && member(element, "repo")->is_string())
      element["project_title"] = it->second;
  }
}

// The returned call owns its scope, cell and context, so it can outlive the arguments. Copies of
// it share one TitleCell through the pointer. `for_titles` should carry the tenant's unwrapped
// call.
OpCall project_scoped_call(OpCall tenant_call, ProjectScope scope, std::shared_ptr<TitleCell> titles,
                           PageCtx for_titles) {
  return [tenant_call = std::move(tenant_call), scope = std::move(scope), titles = std::move(titles),
          for_titles = std::move(for_titles)](std::string_view name, const nlohmann::json& args) -> Result<nlohmann::json> {
    nlohmann::json given = args;
    // These two operations are told the project by argument as well. A `project` the page gave
    // itself is kept, and arguments that are not an object are replaced by one so the key can be
    // set.
    if (scope.is_one() && (name == "flow" || name == "autofix") && !member(given, "project")) {
      if (!given.is_object()) given = nlohmann::json::object();
      given["project"] = scope.name;
    }
    HX_ASSIGN(nlohmann::json answer, tenant_call(name, given));
    // The list of projects goes back whole, before the cut by repo.
    if (name == "projects") return answer;
    std::map<std::string, std::string> none;
    const std::map<std::string, std::string>* map = &none;
    if (name == "moves" && scope.is_all() && titles) {
      // Filled at the first `moves` call and reused by later ones. An empty map is stored too, so
      // a failed lookup is not repeated.
      if (!titles->titles) titles->titles = repo_project_titles(for_titles);
      map = &*titles->titles;
    }
    // Cuts first, so only elements that stay are tagged.
    const auto cut = [&](nlohmann::json& list) {
      retain_in_scope(list, scope);
      tag_project_titles(*map, list);
    };
    if (name == "alarms") detail_page_router::retain_alarms_in_scope(answer, scope);
    if (answer.is_array()) {
      cut(answer);
    } else if (answer.is_object()) {
      // Goes one level deep: in {"rows": [..], "more": {"rows": [..]}} the first list is cut and
      // the inner one is not.
      for (auto& [key, value] : answer.items())
        if (value.is_array()) cut(value);
    }
    return answer;
  };
}

// Returns no value for a path it does not know, leaving the reply to the caller. Most branches fix
// the status at 200; move_page and settings_page return a whole PageAnswer and so choose their
// own.
std::optional<PageAnswer> page_router(const PageCtx& ctx, std::string_view path, const nlohmann::json& query,
                                      bool post) {
  namespace d = detail_page_router;
  // Tested before project_scope, so a refused post runs no operation.
  if (post && !d::takes_post(path)) return std::nullopt;
  const ProjectScope scope = project_scope(ctx, query);
  auto cell = d::gets_titles(path, post) ? std::make_shared<TitleCell>() : nullptr;
  PageCtx page = ctx;
  // Only the copy is wrapped, so pages must be given `page`; one given `ctx` would see the whole
  // tenant.
  page.op = project_scoped_call(ctx.op, scope, cell, ctx);
  if (path == "/") return PageAnswer{200, front_page(page, query)};
  if (path == "/queue") return PageAnswer{200, queue_page(page, query)};
  if (path == "/changes" || path == "/moves") return PageAnswer{200, changes_page(page, query)};
  if (path == "/projects") return PageAnswer{200, projects_page(page)};
  if (path == "/move") return move_page(page, query, post);
  if (path == "/rate") return PageAnswer{200, rate_page(page, query, post)};
  if (path == "/me" || path == "/me/tokens") return PageAnswer{200, account_page(page, path, query, post)};
  if (path == "/settings" || path == "/settings/setup" || path == "/settings/budget" || path == "/settings/members" ||
      path == "/settings/secrets" || path == "/settings/notifications")
    return settings_page(page, path, query, post);
  if (path == "/releases") return PageAnswer{200, releases_page(page, query, post)};
  if (path == "/backends") return PageAnswer{200, backends_page(page, query, post)};
  if (path == "/machines") return PageAnswer{200, machines_page(page, query, post, FormTarget{"/machines", std::nullopt})};
  if (path == "/brain") return PageAnswer{200, brain_page(page)};
  if (path == "/glossary") return PageAnswer{200, glossary_page(page)};
  if (path == "/flow") return PageAnswer{200, flow_page(page, query)};
  if (path == "/unshipped") return PageAnswer{200, unshipped_page(page, query)};
  if (path == "/work" || path == "/questions") return PageAnswer{200, work_page(page, query, post)};
  if (path == "/waste") return PageAnswer{200, waste_page(page, query)};
  if (path == "/spend") return PageAnswer{200, spend_page(page, query)};
  if (path == "/cost") return PageAnswer{200, cost_page(page, query)};
  if (path == "/jobs") return PageAnswer{200, jobs_page(page, query, post)};
  if (path == "/analysis") return PageAnswer{200, analysis_page(page, query)};
  if (path == "/workflows") return PageAnswer{200, workflows_page(page, query, post)};
  if (path == "/tests") return PageAnswer{200, tests_page(page, query, post)};
  if (path == "/autofix") return PageAnswer{200, autofix_page(page, query, post)};
  // Draws the work page on its agents tab with a query of its own. The request's query is not
  // passed on, but its project still applies through the wrapped call.
  if (path == "/agents") return PageAnswer{200, work_page(page, nlohmann::json{{"tab", "agents"}}, false)};
  if (auto later = d::later_page(path)) return PageAnswer{501, not_in_build_page(page, later->nav, later->title)};
  return std::nullopt;
}

}  // namespace halvorix::ui
