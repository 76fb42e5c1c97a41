#pragma once
// What lets a member see and change the project a page shows: the switcher
// in the page's project bar with the page's links rewritten to keep the
// project prefix, the project cards of the cost, waste and changes pages,
// the sentence that says a page is scoped, the body of a project that does
// not exist, and the "/projects" page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

struct PickerItem {
  std::string href;
  std::string label;
  bool current = false;
};

// The finished page with the switcher in its project slot and, with a
// current project, its links rewritten to the project's prefix. `projects`
// holds (name, title) in the tenant's order.
std::string project_nav(std::string html, std::string_view page_path, const std::optional<std::string>& current,
                        const std::vector<std::pair<std::string, std::string>>& projects);
std::string project_switcher(std::string_view label, const std::vector<PickerItem>& items,
                             const std::optional<std::string>& manage_link);
std::string scope_links_to_project(std::string_view html, std::string_view project);
std::string project_cards(const PageCtx& ctx, std::string_view page_path, const ProjectScope& scope,
                          const std::vector<std::string>& extra_parts);
std::string project_card_link(std::string_view page_path, const std::vector<std::string>& extra_parts,
                              std::string_view label_html, std::string_view own_part, bool front);
std::string scope_note(const ProjectScope& scope, std::string_view sentence_html);
std::string project_not_found_page(std::string_view all_link, const ProjectScope& scope);
std::string projects_page(const PageCtx& ctx);
std::vector<LedgerRow> project_rows(const std::vector<nlohmann::json>& projects, const nlohmann::json& moves);

}  // namespace halvorix::ui
