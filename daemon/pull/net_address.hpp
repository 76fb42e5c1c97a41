#pragma once
// IP addresses and CIDR blocks as the compute hosts' code judges them: the
// addresses a join token allows, the reverse proxies the install trusts,
// and the keys of the join and connection limiters.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first 4
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

std::optional<IpAddress> parse_ip(std::string_view text);
std::string ip_text(const IpAddress& a);
// The address of a peer text "a.b.c.d:port" or "[v6]:port".
std::optional<IpAddress> peer_ip_address(std::string_view peer);

struct Cidr {
  IpAddress address;
  uint32_t prefix = 0;
};
// "`{}` is no CIDR".
Result<Cidr> parse_cidr(std::string_view text);
// An IPv4 block matches an IPv4 address or its IPv4-mapped IPv6 form; a CIDR
// that does not parse matches nothing.
bool addr_in_cidr(const IpAddress& address, std::string_view cidr);
// IPv4 (and IPv4-mapped) as dotted text; other IPv6 as its /64.
std::string join_address_key(const IpAddress& address);

}  // namespace halvorix::daemon
