#pragma once
// The web server's router as the listener sees it: every request the
// listener reads and does not take itself comes to `route_request`, which
// answers the fixed paths (the CA's certificate, the theme switch, the
// generated documents, the liveness check), finds the tenant and the caller
// and hands the request to the API, MCP, the live stream or a page.

#include <memory>

#include "daemon/web/handler.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

class WebRouter : public RequestHandler {
 public:
  explicit WebRouter(std::shared_ptr<WebState> state) : state_(std::move(state)) {}
  HttpResponse route_request(const HttpRequest& request) override;
  // The API, MCP and the live stream without a credential any store accepts
  // now: 401; a delivery to a tenant not served here: 404.
  std::optional<HttpResponse> answer_before_body(const HttpRequest& head) override;
  // The page in the theme the cookie chose, by the installed pages.
  std::string theme_page(std::string html, std::string_view cookie) override;
  WebState& state() { return *state_; }

 private:
  std::shared_ptr<WebState> state_;
};

}  // namespace halvorix::daemon
