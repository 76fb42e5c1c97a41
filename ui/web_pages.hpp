#pragma once
// The web pages of the install: the tenant's pages, the sign-in pages, the
// not-found pages, the project bar, the theme and the built-in files, as the
// web server reaches them through its page interface
// (daemon/web/page_seam.hpp). The process that runs the daemon installs
// them before it serves (`install_web_pages(web_pages())`).
//
// Owns: nothing but the adapter. Calls: the page router and the pages of
// ui/. Called by: the daemon's router, through the interface.

#include <memory>

#include "daemon/web/page_seam.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::shared_ptr<const daemon::WebPages> web_pages();
// The page context of a request as the web server gives it.
PageCtx page_ctx_of(const daemon::PageRequest& request);
// The operator console's page context of a request.
OperatorCtx operator_ctx_of(const daemon::OperatorPageRequest& request);

}  // namespace halvorix::ui
