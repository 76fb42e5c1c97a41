/*
 * Reads the address a daemon is to listen on and builds the answer to its liveness check. The
 * parser first finds the colon before the port, then checks the port, and only then sorts the host
 * into bracketed IPv6, IPv4 or name; each refusal goes through one message that quotes the text as
 * written. Nothing is looked up in DNS, so a name is judged by its form alone. The liveness answer
 * takes its status from the tenants' loops and its body from the version and the home's
 * update.json, so a bad update.json never changes the status.
 */
#include "daemon/boot/health_listener.hpp"

#include <cctype>
#include <map>
#include <vector>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/deadlines.hpp"
#include "daemon/boot/files.hpp"

namespace halvorix::daemon {

namespace detail_health_listener {

std::string not_listen_address(std::string_view text, std::string_view why) {
  return fmt::format("`{}` is not an address to listen on: {}; write host:port, as 127.0.0.1:7171, 0.0.0.0:7171 or "
                     "[::1]:7171",
                     text, why);
}

// Letters, digits and inner hyphens, in dot-separated labels of 1 to 63.
bool is_host_name(std::string_view host) {
  // One final dot, as in a fully qualified name, is allowed and left out of the length limit.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // The `<=` lets an empty last label be seen: "a.." loses one dot and becomes "a.", whose second
  // label starts at 2, the size, and is refused as empty.
  for (size_t start = 0; start <= host.size();) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The cast matters because `isalnum` is undefined for negative values, which bytes past 127
    // can be as plain `char`.
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace detail_health_listener

Result<ListenAddress> parse_listen_address(std::string_view text) {
  namespace d = detail_health_listener;
  // A bracketed IPv6 address ends at its bracket; any other host at the last
  // colon.
  size_t colon = text.rfind(':');
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return fail(d::not_listen_address(text, "its `[` opens an IPv6 address that no `]` closes"));
    // In "[::1]:7171" the bracket closes at 4 and the colon is at 5. "[::1]" and "[::1]7171" have
    // no colon right after the bracket and are refused as having no port, not split at a colon
    // inside the address.
    colon = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string_view::npos;
  }
  if (colon == std::string_view::npos) return fail(d::not_listen_address(text, "it has no port"));
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::string_view digits = port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(d::not_listen_address(text, fmt::format("its port `{}` is not a number", port_text)));
  uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so a long run of digits is refused before `port` can overflow;
    // leading zeros do no harm, "007171" being 7171.
    if (port > 65535)
      return fail(d::not_listen_address(text, fmt::format("its port {} is past 65535", port_text)));
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(port);
  // This must come before the bracket test, which calls `front()` and `back()` on the host.
  if (host.empty())
    return fail(d::not_listen_address(text, "it names no host (0.0.0.0 listens on every address of this machine)"));
  if (host.front() == '[' || host.back() == ']') {
    // The unbracketed case is a host such as "::1]", which has the closing bracket only.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const std::string inner(bracketed ? host.substr(1, host.size() - 2) : host);
    in6_addr a6{};
    if (!bracketed || ::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return fail(d::not_listen_address(text, fmt::format("`{}` is not an IPv6 address", host)));
    out.host = inner;
    out.is_ip = true;
    return out;
  }
  // "::1:7171" was split at its last colon, leaving "::1" as host; without brackets, address and
  // port cannot be told apart.
  if (host.find(':') != std::string_view::npos)
    return fail(d::not_listen_address(text, "an IPv6 address goes in square brackets, as [::1]:7171"));
  out.host = std::string(host);
  // The last label all digits: meant as an IPv4 address, so it must be one.
  std::string_view last = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    in_addr a4{};
    if (::inet_pton(AF_INET, out.host.c_str(), &a4) != 1) return fail(d::not_listen_address(text, fmt::format("`{}` is not an IPv4 address", host)));
    out.is_ip = true;
    return out;
  }
  if (!d::is_host_name(host))
    return fail(d::not_listen_address(text, fmt::format("`{}` is neither an IP address nor a host name", host)));
  return out;
}

std::pair<int, std::string> healthz_answer(const HealthContext& context) {
  // The answer reads only leaf-level state: a status read never waits on work.
  auto reading = bound::status_read_enter();
  const auto bound = bound::seconds_as_duration(bound::current_deadlines().stall);
  bool ok = true;
  // With no live tenants set the status stays 200. One overdue loop is enough for 503, and a loop
  // exactly at the bound is not yet overdue.
  if (context.live)
    for (const auto& [name, tenant] : context.live->live_tenant_list())
      if (since_pass_clock(*tenant.service) > bound) ok = false;
  // Stays null when update.json is missing, unreadable or not JSON. Parsing and printing it again
  // ensures that what `raw` puts in the body unquoted is valid JSON.
  std::string last_swap = "null";
  if (auto text = read_home_file(context.home / "update.json"); text && *text)
    if (auto value = base::json_value_from_str(**text)) last_swap = base::json_compact(*value);
  std::string body;
  base::JsonOut out(body);
  out.begin_object();
  base::json_write_entry_str(out, "engine", context.version);
  out.key("last_swap");
  out.raw(last_swap);
  out.end_object();
  return {ok ? 200 : 503, std::move(body)};
}

}  // namespace halvorix::daemon
