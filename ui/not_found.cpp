/*
 * Builds the answers for addresses without a page. Both not-found pages share not_found_body and
 * differ in their frame: the sign-in layout adds a button that carries the address along as
 * `next`, the project shell needs a page context.
 */
#include "ui/not_found.hpp"

#include "ui/signin.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string not_found_body(std::string_view address) {
  return main_head("Not found", "No page at <code>" + html_escape(address) + "</code>.", "") +
         "<p>There is nothing at this address. These pages are: <a href=\"/\">Overview</a> · <a "
         "href=\"/changes\">Changes</a> · <a href=\"/queue\">Merge queue</a> · <a href=\"/work\">Work</a>.</p>";
}

std::string not_found_page(std::string_view version, std::string_view address) {
  // The address is escaped twice over, each for its place: as HTML in the body, percent-encoded in
  // the query.
  const std::string body = not_found_body(address) + "<p><a class=\"btn btn-ink\" href=\"/login?next=" +
                           url_encode_component(address) + "\">Sign in</a></p>";
  return signin_layout_page(version, "Not found", body);
}

std::string not_found_project_page(const PageCtx& ctx, std::string_view address) {
  return project_page_shell(ctx, NavId::not_found, "Not found", std::nullopt, not_found_body(address));
}

// Takes `nav` from the caller, so the shell gets the page's own entry instead of not_found.
std::string not_in_build_page(const PageCtx& ctx, NavId nav, std::string_view title) {
  return project_page_shell(ctx, nav, title, std::nullopt,
                            main_head(title, "", "") + "<p class=dim>The " + html_escape(title) +
                                " page is not in this build.</p>");
}

}  // namespace halvorix::ui
