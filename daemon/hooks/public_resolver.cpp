/*
 * Turns "host:port" into the addresses an outgoing call may use. The one-argument form supplies
 * the real bounded lookup; the other takes any lookup, splits the target, resolves it and filters
 * the answer through callable_address. That filter also reads a process-wide atomic flag, off at
 * the start, which admits loopback addresses.
 */
#include "daemon/hooks/public_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <optional>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "forge/forge_root.hpp"

namespace halvorix::daemon::hooks {

namespace detail_public_resolver {

std::atomic<bool> loopback_callable{false};

// For IPv4 the first octet decides, so all of 127.x.x.x counts; for IPv6 only the single loopback
// address does.
bool is_loopback(const bound::SocketAddress& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.storage.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LOOPBACK(&in->sin6_addr);
  }
  return false;
}

// Reads decimal digits after an optional `+`, so `+80` gives 80. Zero passes; an empty text or any
// other character gives none.
std::optional<uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    // Tested after each digit, so `value` cannot overflow however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

}  // namespace detail_public_resolver

bool callable_address(const bound::SocketAddress& address) {
  if (forge::is_public_address(address)) return true;
  return detail_public_resolver::loopback_callable && detail_public_resolver::is_loopback(address);
}

void set_loopback_callable_for_tests(bool on) { detail_public_resolver::loopback_callable = on; }

Result<std::vector<bound::SocketAddress>> resolve_public(std::string_view target) {
  return resolve_public(target, [](std::string_view host, uint16_t port) {
    return bound::resolve_bounded(host, port, bound::current_deadlines());
  });
}

Result<std::vector<bound::SocketAddress>> resolve_public(std::string_view target, const NameLookup& lookup) {
  // The last colon is the split point, which keeps the colons of a bracketed IPv6 host out of the
  // port.
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return fail("{} is not host:port", target);
  const auto port = detail_public_resolver::read_port(target.substr(colon + 1));
  if (!port) return fail("{} is not host:port", target);
  std::string_view host = target.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto found = lookup(host, *port);
  if (!found) {
    // The causes are flattened into one message, joined by `: `.
    std::string chain;
    for (const std::string& link : found.error().chain()) {
      if (!chain.empty()) chain += ": ";
      chain += link;
    }
    return fail(Error(chain));
  }
  std::vector<bound::SocketAddress> kept;
  for (const auto& a : *found)
    if (callable_address(a)) kept.push_back(a);
  // Private addresses in a mixed answer are dropped silently; it fails only when addresses were
  // found and none is left.
  if (!found->empty() && kept.empty()) return fail("{} resolves to a private address", target);
  return kept;
}

}  // namespace halvorix::daemon::hooks
