#pragma once
// The answer path of one request: its lane (at once on the connection's
// thread, on the "api" pool or on the "long" pool), the router run under a
// panic guard with HTML themed, and the headers every answer carries in
// front of the handler's own.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/web/http.hpp"
#include "daemon/web/listener_context.hpp"

namespace halvorix::daemon {

// Decided on the path (the target before "?") with fixed-string compares;
// a POST /mcp body is read only to find a streaming tool call.
RequestLane request_lane(const HttpRequest& request);

// The router's answer as written, compressed for a client that takes gzip
// (compression.hpp): Content-Type, X-Content-Type-Options,
// X-Halvorix-Engine, Content-Security-Policy, over TLS
// Strict-Transport-Security, then the handler's headers. A panic answers 500
// and is kept with the tenant the request was for (note_working_for), else
// with the install's own panics.
WireAnswer answer_with_router(const ListenerContext& context, const HttpRequest& request);

// The head of a request that brings a body, before the body is read
// (RequestHandler::answer_before_body), under the same guard and with the
// same headers; none: read the body and answer it as usual.
std::optional<WireAnswer> answer_before_body(const ListenerContext& context, const HttpRequest& head);

// The compact {"error": text}.
std::string error_json_body(std::string_view text);

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
    "form-action 'self'";

}  // namespace halvorix::daemon
