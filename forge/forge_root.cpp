/*
 * Decides whether a forge root may be used, and reads the operator's settings that bear on it. An
 * operator's list, when present, settles the matter alone by comparing normalised texts. Without
 * one, the root is taken apart as a URL, must be https, and its host is turned into addresses, by
 * literal parsing or through the resolver passed in, each of which must be public. The resolver is
 * a parameter, so callers can supply their own lookup.
 */
#include "forge/forge_root.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "seam/seams_file.hpp"

namespace halvorix::forge {

namespace detail_forge_root {

std::string normal_root(std::string_view root) {
  std::string s(base::trim_unicode_space(root));
  while (!s.empty() && s.back() == '/') s.pop_back();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string join(const std::set<std::string>& roots) {
  // Shown to the user when the operator's list exists but is empty, a case in which every root is
  // refused.
  if (roots.empty()) return "none";
  std::string out;
  for (const auto& r : roots) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

std::optional<uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long v = std::stoul(std::string(text));
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Takes the address in host byte order, first octet highest, to match the table.
bool public_v4(uint32_t ip) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static constexpr Net refused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& n : refused) {
    const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t(0) << (32 - n.bits);
    if ((ip & mask) == n.base) return false;
  }
  return true;
}

}  // namespace detail_forge_root

// Expects an IPv6 host without its brackets. None means the text is not a literal, and
// check_forge_root then treats it as a name to resolve.
std::optional<bound::SocketAddress> ip_literal(const std::string& host, uint16_t port) {
  bound::SocketAddress a;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr = v4;
    a.length = sizeof(sockaddr_in);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = v6;
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::string ip_text(const bound::SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, buf, sizeof buf);
  else if (a.storage.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, buf, sizeof buf);
  // An address of another family leaves the buffer zeroed and gives the empty text.
  return buf;
}


bool is_public_address(const bound::SocketAddress& address) {
  using detail_forge_root::public_v4;
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    // The socket address holds network byte order, while public_v4 compares in host order.
    return public_v4(ntohl(in->sin_addr.s_addr));
  }
  // Anything that is neither IPv4 nor IPv6 counts as not public.
  if (address.storage.ss_family != AF_INET6) return false;
  const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  const uint8_t* b = in->sin6_addr.s6_addr;
  auto v4_tail = [&] { return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]; };
  static constexpr std::array<uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped.data(), 12) == 0) return public_v4(v4_tail());
  static constexpr std::array<uint8_t, 4> nat64 = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b, nat64.data(), 4) == 0) return public_v4(v4_tail());
  const bool zero_head = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                            // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;                   // fc00::/7
  // One bit of the second byte is tested, so the range runs from fe80 to feff and takes in both
  // link-local and the old site-local addresses.
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;   // fe80::/9
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

RootResolver bounded_root_resolver() {
  return [](const std::string& host, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
    // The deadlines are read at each lookup, not when the resolver is made, so a resolver kept for
    // long still obeys those of the current call.
    auto found = bound::resolve_bounded(host, port, bound::current_deadlines());
    if (!found) return fail(std::move(found.error()).context("the forge root's host `{}` does not resolve", host));
    return found;
  };
}

Status check_forge_root(const ForgeRoots& forge_roots, std::string_view root, const RootResolver& resolve) {
  using namespace detail_forge_root;
  // With a list present nothing below runs: a listed root may be plain http or sit on a private
  // address, and no lookup is made.
  if (forge_roots) {
    const std::string want = normal_root(root);
    for (const auto& listed : *forge_roots)
      if (normal_root(listed) == want) return ok();
    return fail("the forge root `{}` is not one the operator allows (seams.yaml forge_roots: {})", root,
                join(*forge_roots));
  }
  const std::string_view r = base::trim_unicode_space(root);
  const size_t sep = r.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : r.substr(0, sep);
  if (sep == std::string_view::npos || (scheme != "https" && scheme != "http"))
    return fail("a forge root is an https:// URL, not `{}`", r);
  const std::string_view after = r.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash, so an '@' later in the path is
  // not mistaken for credentials.
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return fail("a forge root carries no credentials: the forge token is set apart");
  std::string host;
  std::optional<std::string_view> port_text;
  // Brackets set an IPv6 host apart from its port, since both use colons: "[2001:db8::1]:8443"
  // gives host "2001:db8::1" and port text "8443".
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("`{}` is not a URL", r);
    host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(authority);
    } else {
      host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    }
  }
  uint16_t port = scheme == "https" ? 443 : 80;
  if (port_text) {
    const auto p = port_number(*port_text);
    if (!p) return fail("`{}` has no port `{}`", r, *port_text);
    port = *p;
  }
  if (host.empty()) return fail("`{}` names no host", r);
  // Plain http is let through the scheme test above only to be refused here, with a message that
  // names the operator's way to allow it.
  if (scheme != "https") return fail("a forge root is https: `{}` (the operator may allow it in seams.yaml forge_roots)", r);
  std::vector<bound::SocketAddress> addresses;
  if (auto literal = ip_literal(host, port)) {
    addresses.push_back(*literal);
  } else {
    HX_ASSIGN(addresses, resolve(host, port));
  }
  // Without this test an empty answer would pass, as the loop below would find nothing to object
  // to.
  if (addresses.empty()) return fail("the forge root's host `{}` has no address", host);
  // One address that is not public refuses the root, even when the host's others are public.
  for (const auto& a : addresses)
    if (!is_public_address(a))
      return fail(
          "the forge root `{}` is at {}, not a public address: the daemon sends it the tenant's forge token from the "
          "operator's network (the operator may allow it in seams.yaml forge_roots)",
          r, ip_text(a));
  return ok();
}


Result<ForgeRoots> read_forge_roots(const std::filesystem::path& home) {
  HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(home));
  return record.forge_roots;
}

// The settings are read before the seam's name is looked at. An unknown name gives an empty
// optional, not an error, so a caller cannot tell it from a known seam whose set is absent.
Result<std::optional<std::set<std::string>>> read_seam_adapters(const std::filesystem::path& home,
                                                                std::string_view seam) {
  HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(home));
  if (seam == "notify") return record.notify;
  if (seam == "forge") return record.forge;
  if (seam == "auth") return record.auth;
  if (seam == "agent") return record.agent;
  return std::optional<std::set<std::string>>();
}

}  // namespace halvorix::forge
