/*
 * Parses peer addresses and CIDR ranges and compares them as bytes in network order, an IPv4
 * address in the first four of the sixteen. IPv4 can also arrive mapped into IPv6, so the range
 * test and the address key both unwrap that form before they compare or print.
 */
#include "daemon/pull/net_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/core.h>

namespace halvorix::daemon {

namespace detail_net_address {

// The mapped form is ten zero bytes, two 0xff bytes and then the IPv4 address, as in
// ::ffff:10.0.0.1.
bool is_v4_mapped(const IpAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

bool prefix_equal(const uint8_t* a, const uint8_t* b, uint32_t bits) {
  const uint32_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const uint32_t rest = bits % 8;
  // Returning here also keeps a /128 from reading a seventeenth byte. For a /20, two bytes are
  // compared whole and the third under the mask 0xf0; a /0 matches everything.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace detail_net_address

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton wants a terminated string, which a view does not promise.
  const std::string t(text);
  IpAddress a;
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string ip_text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> peer_ip_address(std::string_view peer) {
  if (peer.starts_with('[')) {
    const size_t close = peer.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parse_ip(peer.substr(1, close - 1));
  }
  if (auto whole = parse_ip(peer)) return whole;
  const size_t colon = peer.rfind(':');
  return parse_ip(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

Result<Cidr> parse_cidr(std::string_view text) {
  const size_t slash = text.find('/');
  auto addr = parse_ip(text.substr(0, slash));
  if (!addr) return fail("`{}` is no CIDR", text);
  Cidr c{*addr, addr->v6 ? 128u : 32u};
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    // At most three digits keeps the sum at 999 or below, so it cannot overflow before the range
    // test. Without a slash the prefix stays full and means one address.
    if (p.empty() || p.size() > 3) return fail("`{}` is no CIDR", text);
    uint32_t n = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return fail("`{}` is no CIDR", text);
      n = n * 10 + uint32_t(ch - '0');
    }
    if (n > (addr->v6 ? 128u : 32u)) return fail("`{}` is no CIDR", text);
    c.prefix = n;
  }
  return c;
}

bool addr_in_cidr(const IpAddress& address, std::string_view cidr) {
  auto c = parse_cidr(cidr);
  if (!c) return false;
  // An IPv6 range never matches a plain IPv4 address. An IPv4 range takes both forms, reading a
  // mapped address from byte 12.
  if (c->address.v6) return address.v6 && detail_net_address::prefix_equal(address.bytes.data(), c->address.bytes.data(), c->prefix);
  const uint8_t* four = nullptr;
  if (!address.v6) four = address.bytes.data();
  else if (detail_net_address::is_v4_mapped(address)) four = address.bytes.data() + 12;
  return four && detail_net_address::prefix_equal(four, c->address.bytes.data(), c->prefix);
}

// One IPv4 machine gets the same key in plain and mapped form. IPv6 addresses share a key per /64,
// since one machine can usually pick any address within it: 2001:db8::1 gives "2001:db8:0:0::/64".
std::string join_address_key(const IpAddress& address) {
  if (!address.v6) return ip_text(address);
  if (detail_net_address::is_v4_mapped(address)) {
    IpAddress four;
    std::memcpy(four.bytes.data(), address.bytes.data() + 12, 4);
    return ip_text(four);
  }
  auto group = [&](int i) { return (unsigned(address.bytes[2 * i]) << 8) | address.bytes[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

}  // namespace halvorix::daemon
