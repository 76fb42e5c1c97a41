#pragma once
// The pages of an address the web UI does not answer: the not-found page
// inside the project layout (a signed-in visitor), the standalone one with a
// sign-in button (a visitor without a session), and the page of an address
// this build does not serve yet.

#include <string>
#include <string_view>

#include "ui/page_ctx.hpp"
#include "ui/shell.hpp"

namespace halvorix::ui {

std::string not_found_body(std::string_view address);
std::string not_found_page(std::string_view version, std::string_view address);
std::string not_found_project_page(const PageCtx& ctx, std::string_view address);
// The page of a later build: the shell with the page's own rail entry and
// one line that says the page is not in this build.
std::string not_in_build_page(const PageCtx& ctx, NavId nav, std::string_view title);

}  // namespace halvorix::ui
