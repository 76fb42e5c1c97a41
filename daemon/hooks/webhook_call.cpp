/*
 * Sends one notice to a sink, by plugin or by HTTP POST, and decides where a POST may go. For a
 * webhook the URL's text is judged first, then its host name is resolved and filtered, and the
 * request is pinned to the addresses that passed. The two checks complement each other: the text
 * check handles literal addresses and localhost, the lookup handles other names. The
 * `private_webhooks` switch turns both off, leaving just the demand for an http or https URL.
 */
#include "daemon/hooks/webhook_call.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/text.hpp"
#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "daemon/hooks/public_resolver.hpp"
#include "forge/forge_root.hpp"
#include "seam/plugin.hpp"
#include "seam/seams_file.hpp"

namespace halvorix::daemon::hooks {

namespace detail_webhook_call {

// The port of a URL's authority (the scheme's own when it names none).
uint16_t url_port(std::string_view url) {
  const bool https = url.starts_with("https://");
  const size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Anything up to the last `@` is user information, whose own colon must not be taken for the
  // port's.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // Inside brackets colons belong to the address, so a port counts only right after the `]`.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  if (auto n = base::decimal_whole(port); n && *n > 0 && *n <= 65535) return uint16_t(*n);
  return https ? 443 : 80;
}

// A curl pin of host:port to the checked addresses.
std::string pin_entry(const std::string& host, uint16_t port, const std::vector<bound::SocketAddress>& addresses) {
  // Colons separate the fields of the pin, so IPv6 addresses are bracketed: host `h`, port 443 and
  // addresses A (IPv4) and B (IPv6) give `h:443:A,[B]`.
  std::string list;
  for (const auto& a : addresses) {
    const std::string text = forge::ip_text(a);
    if (!list.empty()) list += ',';
    list += a.storage.ss_family == AF_INET6 ? fmt::format("[{}]", text) : text;
  }
  return fmt::format("{}:{}:{}", host, port, list);
}

// A name that does not resolve or is refused fails while the agent is built, before any request
// goes out.
Status post_notice(const std::string& url, const seam::Notice& notice, bool private_webhooks) {
  HX_ASSIGN(bound::HttpAgent agent, guarded_post_agent(url, private_webhooks));
  bound::HttpRequest request = bound::http_request(agent, "POST", url);
  request.body_cap = 64 * 1024;
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = bound::bounded_http_request_text(request, base::to_json(notice));
  if (!answer) {
    const Error& e = answer.error();
    return fail("the webhook did not answer: {}", mask_urls_in_text(e.to_string()));
  }
  const long status = answer->status;
  if (status >= 200 && status <= 299) return ok();
  // Reached by statuses below 400 that are not 2xx. Redirects land here because the agent hands
  // them back as the answer.
  if (status < 400) return fail("the webhook answered {} (no redirect is followed)", status);
  return fail("the webhook answered {}", status);
}

}  // namespace detail_webhook_call

// The name is looked up once and the pin makes the request use that very answer. Without it the
// client would resolve the name again and could reach an address that was not checked.
Result<bound::HttpAgent> guarded_post_agent(std::string_view url, bool private_webhooks) {
  bound::HttpAgent agent = bound::bounded_http_agent_within(bound::current_deadlines(), std::nullopt);
  agent.follow_redirects = false;
  agent.redirect_is_answer = true;
  if (private_webhooks) return agent;
  const std::string host = url_host(url);
  // A literal needs no lookup and is not judged here, so callers have to run check_webhook_url
  // first, as call_webhook does.
  if (forge::ip_literal(host, 0)) return agent;  // judged by check_webhook_url
  const uint16_t port = detail_webhook_call::url_port(url);
  const std::string target =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  HX_ASSIGN(std::vector<bound::SocketAddress> addresses, resolve_public(target));
  // A name without addresses comes back as an empty list and not as an error; a pin needs at least
  // one address.
  if (addresses.empty()) return fail("{} has no address", host);
  agent.resolve.push_back(detail_webhook_call::pin_entry(host, port, addresses));
  return agent;
}

void set_loopback_names_public_for_tests(bool on) { set_loopback_callable_for_tests(on); }

std::string url_host(std::string_view url) {
  const size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// Works on the text alone, with no lookup: a name that leads to a private address passes here and
// is refused in guarded_post_agent.
Status check_webhook_url(bool private_webhooks, std::string_view url) {
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return fail("a webhook URL is https");
  if (!https && !private_webhooks) return fail("a webhook goes over https");
  if (private_webhooks) return ok();
  const std::string host = url_host(url);
  // Host names ignore case, so `LocalHost` has to match too.
  const std::string lower = base::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return fail("a webhook does not go to localhost");
  if (auto a = forge::ip_literal(host, 0); a && !forge::is_public_address(*a))
    return fail("a webhook does not go to a private address ({})", forge::ip_text(*a));
  return ok();
}

bool private_webhooks_allowed(const std::filesystem::path& home) {
  auto seams = seam::read_seams_yaml(home);
  return seams && seams->private_webhooks;
}

// Unlike resolve_public it drops nothing: the full list is returned with the first address that is
// not callable, and the caller decides.
Result<CheckedAddresses> resolve_checked(std::string_view host, uint16_t port) {
  CheckedAddresses out;
  HX_ASSIGN(out.addresses, bound::resolve_bounded(host, port, bound::current_deadlines()));
  if (out.addresses.empty()) return fail("{} has no address", host);
  for (const auto& a : out.addresses) {
    if (callable_address(a)) continue;
    out.private_address = forge::ip_text(a);
    break;
  }
  return out;
}

// The URL rules apply to webhook sinks only; a plugin sink is run from its path with a deadline of
// ten minutes.
Status call_webhook(const Sink& sink, const seam::Notice& notice, bool private_webhooks) {
  if (const auto* plugin = std::get_if<PluginSink>(&sink)) {
    seam::Plugin p;
    p.path = plugin->path;
    p.name = "notify";
    p.deadline = std::chrono::seconds(600);
    return seam::send_notice(p, notice);
  }
  const std::string& url = std::get<WebhookSink>(sink).url;
  HX_TRY(check_webhook_url(private_webhooks, url));
  return detail_webhook_call::post_notice(url, notice, private_webhooks);
}

}  // namespace halvorix::daemon::hooks
