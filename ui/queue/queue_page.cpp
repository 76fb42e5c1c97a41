/*
 * Assembles the merge queue page: a head with a pause or resume link, then either the not-found
 * body, the queue sections or their error, all inside the project shell. The scope is settled
 * before the sections are asked for, so an unknown project never reaches them.
 */
#include "ui/queue/queue_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/page_router.hpp"
#include "ui/project_bar.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

std::string queue_page(const PageCtx& ctx, const nlohmann::json& query) {
  constexpr uint32_t kReload = 30;
  const std::string repo(text_of(query, "repo"));
  const std::string to(text_of(query, "to"));
  const bool paused = text_of(query, "reload") == "off";
  // Already escaped for an href, hence the "&amp;". With repo `api` and target `main`, the pause
  // link appends "&amp;reload=off"; without a repo it starts the query with "?reload=off". `to` is
  // dropped when `repo` is empty.
  const std::string self =
      repo.empty() ? std::string("/queue")
                   : "/queue?repo=" + url_encode_component(repo) + "&amp;to=" + url_encode_component(to);
  const std::string control =
      paused ? fmt::format("<span class=refresh>Reloading is paused</span> · <a href=\"{}\">Resume</a>", self)
             : fmt::format("<span class=refresh>Reloads every {} s · </span><a href=\"{}{}reload=off\">Pause "
                           "reloading</a>",
                           kReload, self, self.find('?') != std::string::npos ? "&amp;" : "?");
  std::string body =
      main_head("Merge queue", "Is each merge queue moving, and what each PR in it is doing. " + control, "");
  const ProjectScope scope = project_scope(ctx, query);
  if (scope.is_not_found()) {
    body += project_not_found_page("/queue", scope);
  } else if (auto sections = queue_sections(ctx, repo, to, scope)) {
    body += *sections;
  } else {
    body += err_paragraph(sections.error().to_string());
  }
  return project_page_shell(ctx, NavId::queue, "Merge queue", paused ? Refresh() : Refresh(kReload), body);
}

}  // namespace halvorix::ui
