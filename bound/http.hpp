#pragma once
// HTTP requests bounded by the deadlines and listed as outbound calls.
//
// An agent carries four time-outs derived from the deadlines: connect, read,
// write and overall. A request made from an agent is registered as an "http"
// call (its method and its URL cut at the first "?") while it runs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/deadlines.hpp"

namespace halvorix::bound {

struct HttpTimeouts {
  std::chrono::nanoseconds connect{};
  std::chrono::nanoseconds read{};
  std::chrono::nanoseconds write{};
  std::chrono::nanoseconds overall{};
  bool operator==(const HttpTimeouts&) const = default;
};

struct HttpAgent {
  HttpTimeouts timeouts;
  // PEM of the one authority to trust; none trusts the system's.
  std::optional<std::string> ca_pem;
  // A file of the authorities to trust in place of the system's (and of
  // SSL_CERT_FILE's), as git's http.sslCAInfo names one; `ca_pem` wins.
  std::optional<std::string> ca_file;
  // PEM certificates trusted beside the system's (or `ca_pem`'s): a pinned
  // authority that must not shut out publicly trusted servers.
  std::optional<std::string> extra_ca_pem;
  // An install CA's pin ("sha256:" and 64 hex digits, bound/ca_pin.hpp): the
  // server is trusted only through the certificate it sends that answers to
  // it, never through any store.
  std::optional<std::string> ca_pin;
  // False accepts any server certificate (the handshake itself is still
  // checked): only for fetching an authority that is checked afterwards.
  bool verify_peer = true;
  // Refuses TLS older than 1.2.
  bool tls12_min = false;
  // False follows no redirect: a redirect answer is an error naming where it
  // points, so a request's body and credentials never go on elsewhere.
  bool follow_redirects = true;
  // With follow_redirects false: a redirect is the response (its status
  // and headers), not an error.
  bool redirect_is_answer = false;
  // Names pinned to addresses checked beforehand ("host:port:address,..."),
  // so the connection goes where the check looked and nowhere else.
  std::vector<std::string> resolve;
};

// The time-outs for a wait (none: `total`), never beyond `total`.
HttpTimeouts bounded_http_config_within(const Deadlines& deadlines, std::optional<std::chrono::nanoseconds> wait);
HttpAgent bounded_http_agent_within(const Deadlines& deadlines, std::optional<std::chrono::nanoseconds> wait);
// From the process-wide deadlines.
HttpAgent bounded_http_agent(std::chrono::nanoseconds wait);
HttpAgent bounded_http_agent_default();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpAgent agent;
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // The most body bytes to take in: reading stops at the first piece that
  // would go past it (the response then says body_over_cap). None: no cap.
  std::optional<size_t> body_cap;
};

HttpRequest http_request(const HttpAgent& agent, std::string_view method, std::string_view url);

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names as sent
  std::string body;     // empty when body_over_cap
  // The body went past the request's cap: the rest was not read and the
  // connection was dropped; status and headers stand.
  bool body_over_cap = false;
  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// The registry's name of a request: "GET https://host/path" (no query).
std::string http_call_target(std::string_view method, std::string_view url);

// Any status the server answers with is a response; a failure to get one
// (refused, timed out, TLS) is the error. A body over the request's cap is
// a response with body_over_cap set, not an error.
Result<HttpResponse> bounded_http_request(const HttpRequest& request);
Result<HttpResponse> bounded_http_request_text(const HttpRequest& request, std::string_view body);
// The value is sent as JSON with "Content-Type: application/json".
Result<HttpResponse> bounded_http_request_with_body(const HttpRequest& request, const nlohmann::json& body);

}  // namespace halvorix::bound
