/*
 * Tries the paths in a fixed order: liveness first, then the CA download, then one 503 for
 * whatever is left. An unknown path therefore gets 503 rather than 404, and so does a POST to
 * /ca.crt, since that branch takes GET alone.
 */
#include "daemon/web/stand_in_router.hpp"

#include <nlohmann/json.hpp>

#include "daemon/web/ui_tls.hpp"

namespace halvorix::daemon {

HttpResponse StandInRouter::route_request(const HttpRequest& request) {
  const std::string_view path = request.path();
  if (path == "/healthz") {
    auto [status, body] = healthz_answer(*health_);
    HttpResponse out;
    out.status = static_cast<uint16_t>(status);
    out.content_type = "application/json";
    out.body = std::move(body);
    return out;
  }
  if (request.method == HttpMethod::get && path == "/ca.crt") {
    // Without UI state, or without a current CA text, the answer is the same 404.
    std::optional<std::string> pem = ui_ ? current_ca_pem(*ui_) : std::nullopt;
    if (!pem) return json_response(404, nlohmann::json{{"error", "the UI's certificate is not from this install's CA"}});
    HttpResponse out;
    out.content_type = "application/x-pem-file";
    out.headers.emplace_back("Content-Disposition", "attachment; filename=halvorix-ca.crt");
    out.body = std::move(*pem);
    return out;
  }
  HttpResponse out = json_response(503, nlohmann::json{{"error", kNotServedYet}, {"code", "unavailable"}});
  out.headers.emplace_back("Retry-After", "60");
  return out;
}

}  // namespace halvorix::daemon
