#pragma once
// The tenant's pages by their paths, and the machinery that lets one page
// show either the whole tenant or one project of it: the project scope of a
// request and the wrapped op call that cuts every answer down to it.
//
// Owns: the dispatch table. Calls: the page renderers (front, queue,
// changes, projects; a page of a later build answers the shell with one
// line). Called by the web server through the installed pages (web_pages.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

using PageAnswer = std::pair<uint16_t, std::string>;

// The page at `path` for the request's fields and post flag; none when the
// path is no page, or a post goes to a page that takes none.
std::optional<PageAnswer> page_router(const PageCtx& ctx, std::string_view path, const nlohmann::json& query,
                                      bool post);

ProjectScope project_scope(const PageCtx& ctx, const nlohmann::json& query);
// `projects` with {}: its elements; the empty list for another answer.
Result<std::vector<nlohmann::json>> fetch_projects(const PageCtx& ctx);
// Repo to the title of the project that holds it, with two projects or more.
std::map<std::string, std::string> repo_project_titles(const PageCtx& ctx);
void tag_project_titles(const std::map<std::string, std::string>& titles, nlohmann::json& list);

// The op call of a page of the scope: adds the project to `flow` and
// `autofix`, cuts every list of an answer to the scope, and with a title
// cell tags the moves with their project's title when all projects are
// shown. `titles` lives for one request.
struct TitleCell {
  std::optional<std::map<std::string, std::string>> titles;
};
OpCall project_scoped_call(OpCall tenant_call, ProjectScope scope, std::shared_ptr<TitleCell> titles,
                           PageCtx for_titles);

}  // namespace halvorix::ui
