/*
 * Decides how an HTTP request is to be run and turns the router's answer into the status, headers
 * and body sent to the client. An answer can come from the request's head alone or, once the body
 * is there, from the full request. Both ways call the router inside a guard that turns a thrown
 * exception into a kept record and a 500, then add the common headers. Only the full answer is
 * themed and compressed.
 */
#include "daemon/web/answer.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/web/compression.hpp"
#include "daemon/web/ui_tls.hpp"

namespace halvorix::daemon {

// Null when the listener has no UI settings.
ssl_ctx_st* ListenerContext::tls_config() const { return ui ? ui->config.get() : nullptr; }

RequestLane request_lane(const HttpRequest& request) {
  const std::string_view path = request.path();
  const HttpMethod m = request.method;
  // Tests run from the top and the first match wins. The health path and the four streaming paths
  // match under any method, while the asset, hook and MCP rules also look at the method.
  if (path == "/healthz") return RequestLane::Inline;
  if (m == HttpMethod::get && (path == "/ca.crt" || path.starts_with("/assets/"))) return RequestLane::Inline;
  if (m == HttpMethod::post && path.starts_with("/hook/")) return RequestLane::Inline;
  if (path == "/api/watch" || path == "/api/run_log" || path == "/api/host_watch" || path == "/live")
    return RequestLane::Streaming;
  if (m == HttpMethod::post && path == "/mcp") {
    // An MCP call shows only in its body whether it streams:
    // {"method":"tools/call","params":{"name":"run_log"}} does. A body that does not parse, or is
    // an array and not an object, falls through to the pooled lane.
    auto body = base::json_value_from_str(request.body_text());
    if (body && body->is_object()) {
      auto method = body->find("method");
      auto params = body->find("params");
      if (method != body->end() && *method == "tools/call" && params != body->end() && params->is_object()) {
        auto name = params->find("name");
        if (name != params->end() && name->is_string() &&
            (*name == "watch" || *name == "host_watch" || *name == "run_log"))
          return RequestLane::Streaming;
      }
    }
  }
  return RequestLane::Pooled;
}

std::string error_json_body(std::string_view text) {
  std::string out;
  // The text goes through the JSON writer so that quotes or line breaks in it cannot break the
  // body.
  base::JsonOut json(out);
  json.begin_object();
  base::json_write_entry_str(json, "error", text);
  json.end_object();
  return out;
}

namespace detail_answer {

HttpResponse answer_body(const ListenerContext& context, const HttpRequest& request) {
  if (!context.router) {
    HttpResponse none = json_response(503, nlohmann::json{{"error", "this daemon has no router to answer with"}});
    return none;
  }
  HttpResponse answer = context.router->route_request(request);
  if (answer.content_type.starts_with("text/html")) {
    std::string html = answer.fixed_body ? std::string(*answer.fixed_body) : std::move(answer.body);
    // on_the_wire prefers a fixed body over `body`, so it must be cleared or the page would go out
    // without its theme.
    answer.fixed_body.reset();
    answer.body = context.router->theme_page(std::move(html), request.header("cookie").value_or(""));
  }
  return answer;
}

// Kept with the tenant the request was being answered for (as the router
// noted it: the thread's label is already restored when the stack has
// unwound), else with the install.
void keep_panic(const ListenerContext& context, CaughtPanic record, const std::optional<std::string>& tenant_name) {
  // Falls back to the install's log when the tenant is no longer live or has no panic log, so the
  // record is still kept.
  if (context.live && tenant_name)
    if (auto tenant = context.live->lookup_tenant(*tenant_name); tenant && tenant->service && tenant->service->panics) {
      record_caught_panic(*tenant->service->panics, std::move(record));
      return;
    }
  record_caught_panic(install_panic_log(), std::move(record));
}

}  // namespace detail_answer

namespace detail_answer {

// The headers every answer carries, then the handler's own.
WireAnswer on_the_wire(const ListenerContext& context, const HttpRequest& request, HttpResponse answer) {
  WireAnswer out;
  out.status = answer.status;
  // Five is the number of common headers when the request came over TLS.
  out.headers.reserve(5 + answer.headers.size());
  out.headers.emplace_back("Content-Type", std::string(answer.content_type));
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.headers.emplace_back("X-Halvorix-Engine", context.version);
  out.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  if (request.tls) out.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  // Appended, not merged: a handler that sets one of the names above sends it twice.
  for (auto& h : answer.headers) out.headers.push_back(std::move(h));
  out.body = answer.fixed_body ? std::string(*answer.fixed_body) : std::move(answer.body);
  return out;
}

// `step` under the panic guard: a panic is kept and answered 500.
template <class Step>
auto guarded(const ListenerContext& context, Step&& step) -> decltype(step()) {
  (void)take_working_for();
  // The note of whom the thread works for is taken and dropped before the step, so one left from
  // an earlier request cannot be blamed for this panic. In the catch it is taken again, this time
  // to file the record.
  try {
    auto answer = step();
    (void)take_working_for();
    return answer;
  } catch (...) {
    CaughtPanic record = caught_panic_record(std::current_exception());
    keep_panic(context, std::move(record), take_working_for());
    return json_response(500,
                         nlohmann::json{{"error", "answering this panicked; it is an alarm (`panic`) with its trace"}});
  }
}

}  // namespace detail_answer

WireAnswer answer_with_router(const ListenerContext& context, const HttpRequest& request) {
  HttpResponse answer =
      detail_answer::guarded(context, [&] { return detail_answer::answer_body(context, request); });
  // Comes after theming, since a compressed page could not be altered, and before the body is
  // moved into the wire form.
  compress_for_client(request, answer);
  return detail_answer::on_the_wire(context, request, std::move(answer));
}

std::optional<WireAnswer> answer_before_body(const ListenerContext& context, const HttpRequest& head) {
  // Nothing here means "go on and read the body"; without a router, answer_with_router then gives
  // the 503. A panic in the early step is itself an answer, so the client gets the 500 at once.
  if (!context.router) return std::nullopt;
  std::optional<HttpResponse> answer = detail_answer::guarded(
      context, [&]() -> std::optional<HttpResponse> { return context.router->answer_before_body(head); });
  if (!answer) return std::nullopt;
  return detail_answer::on_the_wire(context, head, std::move(*answer));
}

}  // namespace halvorix::daemon
