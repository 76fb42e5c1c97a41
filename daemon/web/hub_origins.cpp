// The hub's daemon origins: a request whose host is an origin id under the
// pages domain is for that daemon. `/_session` redeems a handoff code for a
// session cookie of that host; any other path, with a session of the
// daemon's org, is relayed to the daemon over its link, and without one
// goes back to the hub's page that opens the daemon.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/web/hub_forms.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/web/web_state.hpp"
#include "hub/hub.hpp"
#include "hub/hub_relay.hpp"

namespace halvorix::daemon {

namespace detail_hub_origins {

// Browsers accept a cookie with the `__Host-` prefix only when it is Secure, has Path=/ and names
// no Domain, so the attributes written in `hub_origin_route` must keep to that.
constexpr std::string_view kSessionCookie = "__Host-hvd";

std::optional<std::string> public_url() {
  const char* v = std::getenv("HALVORIX_PUBLIC_URL");
  if (!v || !*v) return std::nullopt;
  std::string url(v);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A place on this host to go to: a path, never another host.
std::string local_next(std::string next) {
  // Browsers read "//name" as another host and treat a backslash like a slash, so both forms fall
  // back to "/".
  if (!next.starts_with('/') || next.starts_with("//") || next.find('\\') != std::string::npos) return "/";
  // The cast matters where `char` is signed: without it, bytes of 128 and up would be negative and
  // count as below 33. Space and control bytes are refused.
  for (char c : next)
    if (static_cast<unsigned char>(c) < 33 || c == 127) return "/";
  return next;
}

std::string form_text(const nlohmann::json& form, const char* name) {
  return form.is_object() && form.contains(name) && form[name].is_string() ? form[name].get<std::string>()
                                                                              : std::string();
}

// The check for a `Location` that a daemon sent: a path on this host without control bytes, so it
// cannot break the header line. Unlike `local_next` it lets a space through.
bool printable_location(const std::string& text) {
  if (!text.starts_with('/') || text.starts_with("//")) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return true;
}

// Sends the request over the daemon's link in the name of the session's user and rebuilds the
// answer from the JSON that comes back. The query travels with a GET and the body with a POST;
// HEAD counts as GET.
HttpResponse relayed(hub::Hub& hub, const hub::Named& named, const hub::Held& session, const HttpRequest& request,
                     const RouteTarget& target, std::string_view host) {
  const bool post = request.method == HttpMethod::post;
  std::string hub_url = public_url().value_or(fmt::format("https://{}", host));
  hub::RelayAsk ask{named.org,
                    named.daemon,
                    session.user,
                    post ? "POST" : "GET",
                    target.full_path,
                    post ? std::string() : target.query,
                    post ? std::string(request.body_text()) : std::string(),
                    core::now_unix_secs(),
                    std::move(hub_url)};
  auto answer = hub::relay_to_org_daemon(hub, ask);
  if (!answer)
    return html_response(502, fmt::format("<!doctype html><meta charset=utf-8><title>{} is not answering</title><p>{}</p>",
                                          html_escape(named.daemon), html_escape(answer.error().to_string())));
  const nlohmann::json& a = *answer;
  // Stays 502 unless the daemon gave a status from 100 to 599. The range is checked on the 64-bit
  // number before the cast, since 65736 would otherwise be cut to 200.
  uint16_t status = 502;
  if (a.is_object() && a.contains("status") && a["status"].is_number_unsigned() && a["status"].get<uint64_t>() >= 100 &&
      a["status"].get<uint64_t>() <= 599)
    status = static_cast<uint16_t>(a["status"].get<uint64_t>());
  std::string body = a.is_object() && a.contains("body") && a["body"].is_string() ? a["body"].get<std::string>() : "";
  HttpResponse out = html_response(status, std::move(body));
  if (a.is_object() && a.contains("location") && a["location"].is_string()) {
    const std::string location = a["location"].get<std::string>();
    // A location that fails the check is left out; the status and body still go out.
    if (printable_location(location)) out.headers.emplace_back("Location", location);
  }
  return out;
}

}  // namespace detail_hub_origins

std::optional<HttpResponse> hub_origin_route(WebState& state, const HttpRequest& request, const RouteTarget& target) {
  namespace d = detail_hub_origins;
  if (!state.hub_state) return std::nullopt;
  const std::optional<std::string> domain = hub_pages_domain();
  if (!domain) return std::nullopt;
  std::string host(request.header("host").value_or(""));
  host = base::ascii_lower(host.substr(0, host.find(':')));
  // With the domain "pages.example" the suffix is ".pages.example", so "k3.pages.example" gives
  // the label "k3". The bare domain and labels with a dot in them are not origins and go on to the
  // other routes.
  const std::string suffix = "." + *domain;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
  const std::string label = host.substr(0, host.size() - suffix.size());
  if (label.find('.') != std::string::npos) return std::nullopt;
  hub::Hub& hub = *state.hub_state;
  const std::optional<hub::Named> named = hub::origin_by_id(hub, label);
  if (!named) return json_response(404, nlohmann::json{{"error", "no such daemon"}});
  // The pages' own files are the program's, on every host: the router's
  // next rows answer them.
  if (request.method == HttpMethod::get && target.full_path.starts_with("/assets/")) return std::nullopt;
  const uint64_t now = core::now_unix_secs();
  // This comes before the session check because it is where the session is made. The code is
  // redeemed for this label, so the cookie belongs to the daemon whose host was asked.
  if (request.method == HttpMethod::get && target.full_path == "/_session") {
    const nlohmann::json form = parse_form_urlencoded(target.query);
    auto session = hub::redeem_handoff(hub, d::form_text(form, "code"), label, now);
    if (!session)
      return html_response(403, "<!doctype html><meta charset=utf-8><title>That link has expired</title>"
                                "<h1>That link has expired</h1><p>Open the daemon from the hub again.</p>");
    HttpResponse out = redirect_see_other(d::local_next(d::form_text(form, "next")));
    out.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age={}",
                                                       d::kSessionCookie, session->first, 43200));
    return out;
  }
  const std::optional<std::string> cookie = cookie_value(request.headers, d::kSessionCookie);
  const std::optional<hub::Held> session =
      cookie ? hub::find_origin_session(hub, *cookie, label, now) : std::optional<hub::Held>();
  // The session must be of the org that holds the daemon now; otherwise the browser is sent to the
  // hub as if it had none.
  if (session && session->org == named->org &&
      (request.method == HttpMethod::get || request.method == HttpMethod::post))
    return d::relayed(hub, *named, *session, request, target, host);
  // The path and query asked for go along encoded in `next`, so the hub can bring the person back
  // to the same page.
  const std::string asked = target.query.empty() ? target.full_path : target.full_path + "?" + target.query;
  const std::string hub_url = d::public_url().value_or(fmt::format("https://{}", *domain));
  return redirect_see_other(fmt::format("{}/app/open/{}?next={}", hub_url, label, url_encode(asked)));
}

}  // namespace halvorix::daemon
