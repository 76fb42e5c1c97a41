#pragma once
// The one place the request loop hands a request to the rest of the daemon:
// the router plugs in here. The request loop calls `route_request` for every
// request that is not a protocol error, an upgrade or a host join, on the
// connection's own thread or on an answer lane's thread (many at once), under
// a panic guard; `theme_page` is asked for every answer whose content type
// starts with "text/html".

#include <optional>
#include <string>
#include <string_view>

#include "daemon/web/http.hpp"

namespace halvorix::daemon {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Maps the request to its answer. May be called on many threads at once.
  virtual HttpResponse route_request(const HttpRequest& request) = 0;
  // Asked with the head alone (no body yet) of a request that brings one:
  // an answer given here is sent before any byte of the body is read, and
  // the connection closes. So a body no credential or tenant stands behind
  // is never taken in.
  virtual std::optional<HttpResponse> answer_before_body(const HttpRequest& head) {
    (void)head;
    return std::nullopt;
  }
  // The page's HTML with the theme that the request's `cookie` value (empty
  // when absent) chose; unchanged until the pages bring their themes.
  virtual std::string theme_page(std::string html, std::string_view cookie) {
    (void)cookie;
    return html;
  }
};

}  // namespace halvorix::daemon
