/*
 * Builds the values a handler gives back and reads the parts of a request it needs. The
 * `HttpRequest` readers cut views out of the stored target and headers, so those views are good
 * only while the request lives unchanged. The JSON builders all end in `json_text`, the one place
 * that decides whether the text can be sent or a 500 goes out instead.
 */
#include "daemon/web/http.hpp"

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

// Without a "?" `find` gives `npos`, which `substr` takes as "to the end", so the whole target
// comes back.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Only the first "?" splits: "/a?b?c" has the path "/a" and the query "b?c".
std::string_view HttpRequest::query() const {
  std::string_view t = target;
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view HttpRequest::peer() const { return header(":peer").value_or(std::string_view()); }

std::string HttpRequest::body_text() const { return base::utf8_lossy(body); }

namespace detail_http {

HttpResponse json_text(uint16_t status, std::string text) {
  HttpResponse out;
  out.status = status;
  out.content_type = "application/json";
  out.body = std::move(text);
  // JSON is UTF-8: text that is not (the writer copies strings' bytes as
  // they stand) is no answer either. Never a failure sent under the status
  // of the answer it replaces.
  if (out.body.empty() || !base::utf8_valid(out.body)) {
    out.status = 500;
    out.body = R"({"error": "the answer could not be written as JSON"})";
  }
  return out;
}

// A writer that throws leaves `text` empty, and `json_text` turns empty text into the 500 answer,
// so no exception leaves here.
HttpResponse written_json(uint16_t status, const nlohmann::json& value, std::string (*write)(const nlohmann::json&)) {
  std::string text;
  try {
    text = write(value);
  } catch (...) {
    text.clear();
  }
  return json_text(status, std::move(text));
}

}  // namespace detail_http

HttpResponse json_response(uint16_t status, const nlohmann::json& value) {
  return detail_http::written_json(status, value, base::json_pretty);
}

HttpResponse compact_json_response(uint16_t status, const nlohmann::json& value) {
  return detail_http::written_json(status, value, base::json_compact);
}

HttpResponse json_text_response(uint16_t status, std::string text) {
  return detail_http::json_text(status, std::move(text));
}

HttpResponse redirect_see_other(std::string_view url) {
  HttpResponse out;
  out.status = 303;
  out.content_type = "text/plain";
  out.headers.emplace_back("Location", std::string(url));
  return out;
}

// A status without a row gives an empty phrase; a handler that starts to use a new status needs a
// row here to have one.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 303: return "See Other";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace halvorix::daemon
