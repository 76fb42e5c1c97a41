/*
 * Looks the path up in a fixed table and renders the matching entry as a project page: its head,
 * then one closing line or an error. The entry's operation is called on each such request, but a
 * successful answer's content is not used.
 */
#include "ui/later/awaiting_pages.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_awaiting_pages {

struct Awaiting {
  std::string_view path;
  NavId nav;
  std::string_view title, lead, op, line;
};

constexpr std::array<Awaiting, 2> kPages{{
    {"/autofix", NavId::autofix, "Autofix", "Failures that repeat, the last 30 days: fixed for you, fixable, and not yet.",
     "autofix", "Automatic fixes are not made in this build yet."},
    {"/workflows", NavId::workflows, "Workflows", "Each repo's CI config files: the checks a PR runs, by event.",
     "branch_files", "The branch files of each repo are not listed in this build yet."},
}};

}  // namespace detail_awaiting_pages

std::optional<std::string> awaiting_page(const PageCtx& ctx, std::string_view path) {
  for (const auto& p : detail_awaiting_pages::kPages) {
    if (p.path != path) continue;
    std::string body = main_head(p.title, p.lead, "");
    auto answer = ctx.call(p.op, nlohmann::json::object());
    // A successful answer and an operation the build does not have both end in the entry's fixed
    // line; another failure shows its error text instead.
    if (!answer && !op_not_in_build(answer.error())) body += err_paragraph(op_error_text(answer.error()));
    else body += later_line(p.line);
    return project_page_shell(ctx, p.nav, p.title, std::nullopt, body);
  }
  return std::nullopt;
}

}  // namespace halvorix::ui
