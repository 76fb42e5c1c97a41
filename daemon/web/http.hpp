#pragma once
// The daemon's own HTTP server, as the router and the handlers see it: one
// request as the request loop read it, the answer a handler builds, the
// answer as it goes on the wire, and the lane a request is answered on.
// The request loop (daemon/web/request_loop.*) makes an `HttpRequest` per
// request and hands it to the `RequestHandler` (daemon/web/handler.hpp); the
// answer path (daemon/web/answer.*) turns the handler's `HttpResponse` into
// a `WireAnswer` with the headers every answer carries.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

// The method as the router tells it apart: GET or HEAD; POST; anything else.
enum class HttpMethod : uint8_t { get, post, other };

// Header fields by lower-case name, in name order.
using HttpHeaders = std::map<std::string, std::string, std::less<>>;

// One request as the request loop read it.
struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  // The method text as sent ("GET", "HEAD", "POST", ...), case kept.
  std::string method_text = "GET";
  // The request target as received: path and query.
  std::string target;
  // Names trimmed and lower-cased, values trimmed; a repeated field joined
  // after ", " (`cookie` after "; "). The pseudo field ":peer" holds the
  // peer's socket address ("127.0.0.1:5000", "[::1]:5000").
  HttpHeaders headers;
  // The body's bytes exactly as they came (a webhook's signature is checked
  // over them). `body_text()` gives the form for display.
  std::string body;
  // The request came over TLS.
  bool tls = false;

  // The target up to (not including) its first "?".
  std::string_view path() const;
  // The query after the first "?", empty without one.
  std::string_view query() const;
  // A field's value by lower-case name, none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The peer's socket address text (":peer"), empty when unknown.
  std::string_view peer() const;
  // The body as text: bytes that are not valid UTF-8 become U+FFFD.
  std::string body_text() const;
};

// What a handler answers; consumed once by the answer path.
struct HttpResponse {
  uint16_t status = 200;
  // The value of `Content-Type`; a fixed text that lives for the whole run.
  std::string_view content_type = "text/plain";
  // Sent after the common headers, in this order, names unchanged.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, used when `fixed_body` is absent.
  std::string body;
  // Bytes built into the program (the UI's assets); when present they are
  // the body sent and `body` is ignored.
  std::optional<std::string_view> fixed_body;
};

// An answer as written on the wire: the status, the headers in sending order
// (`Content-Type` first for answers of the router) and the body. The request
// loop adds Content-Length and, when it closes, "Connection: close".
struct WireAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the answer path hands back to the connection code.
using WrittenAnswer = WireAnswer;

// Where a request is answered: at once on the connection's own thread, by
// the answer pool (the "api" lane), or by the pool kept for long-lived
// streams (the "long" lane).
enum class RequestLane : uint8_t { Inline, Pooled, Streaming };

// Status, content type "application/json" and the value written with
// two-space indentation, a line per member; a value that cannot be written
// gives an empty body.
HttpResponse json_response(uint16_t status, const nlohmann::json& value);
// The same written compact, on one line (the answers of MCP).
HttpResponse compact_json_response(uint16_t status, const nlohmann::json& value);
// Status, content type "application/json" and JSON text already written.
HttpResponse json_text_response(uint16_t status, std::string text);

// 303 with `Location` the URL unchanged, content type "text/plain", no body.
HttpResponse redirect_see_other(std::string_view url);

// The reason phrase of a status ("OK", "Not Found", ...), empty for a status
// without one (429).
std::string_view reason_phrase(uint16_t status);

}  // namespace halvorix::daemon
