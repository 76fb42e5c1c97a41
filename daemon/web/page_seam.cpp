#include "daemon/web/page_seam.hpp"

#include <atomic>

namespace halvorix::daemon {

namespace detail_page_seam {

// Set once before the daemon serves, read by every worker thread.
std::atomic<std::shared_ptr<const WebPages>>& slot() {
  static std::atomic<std::shared_ptr<const WebPages>> pages;
  return pages;
}

}  // namespace detail_page_seam

void install_web_pages(std::shared_ptr<const WebPages> pages) { detail_page_seam::slot().store(std::move(pages)); }

std::shared_ptr<const WebPages> installed_web_pages() { return detail_page_seam::slot().load(); }

}  // namespace halvorix::daemon
