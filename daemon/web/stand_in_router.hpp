#pragma once
// The router the listener answers with until the web's own router plugs in:
// the liveness check `/healthz` (any method), the install CA's certificate
// at GET `/ca.crt`, and, for every other path, a 503 that says the web UI,
// the API and MCP are not served by this build.

#include <memory>

#include "daemon/boot/health_listener.hpp"
#include "daemon/web/handler.hpp"

namespace halvorix::daemon {

struct UiTlsState;

class StandInRouter : public RequestHandler {
 public:
  StandInRouter(std::shared_ptr<const HealthContext> health, std::shared_ptr<UiTlsState> ui)
      : health_(std::move(health)), ui_(std::move(ui)) {}
  HttpResponse route_request(const HttpRequest& request) override;

 private:
  std::shared_ptr<const HealthContext> health_;
  std::shared_ptr<UiTlsState> ui_;
};

// The words of that 503.
inline constexpr std::string_view kNotServedYet =
    "this daemon does not serve its web UI, API or MCP yet: it answers /healthz and /ca.crt alone";

}  // namespace halvorix::daemon
