/*
 * Measures the network from this host and sorts EC2 error codes. default_probes wraps the two
 * measurements as function objects; each answers none instead of an error, so a caller sees only
 * that there is no figure. The round-trip probe goes through probe_connect_secs, which times TCP
 * connects alone, with no TLS or HTTP on top.
 */
#include "exec/adapters/ec2_probes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "bound/http.hpp"
#include "bound/net.hpp"
#include "exec/adapters/ec2_api.hpp"

namespace halvorix::exec {

namespace detail_ec2_probes {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace detail_ec2_probes

std::optional<std::string> own_public_address(std::string_view url) {
  using namespace detail_ec2_probes;
  const bound::HttpRequest req = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(10)), "GET", url);
  Result<bound::HttpResponse> r = bound::bounded_http_request(req);
  if (!r || r->status < 200 || r->status >= 300 || r->body_over_cap) return std::nullopt;
  const std::string_view body = trimmed(r->body);
  if (!is_address(body)) return std::nullopt;
  return std::string(body);
}

std::optional<double> probe_connect_secs(std::string_view host, uint16_t port) {
  bound::Deadlines d = bound::current_deadlines();
  // Only ever shortens the deadline: 30 becomes 5, while 2 stays 2.
  d.connect = std::min<uint64_t>(d.connect, 5);
  // An unreachable host costs this one attempt rather than three.
  if (!bound::connect_tcp_bounded(host, port, d)) return std::nullopt;
  std::optional<double> best;
  for (int i = 0; i < 3; ++i) {
    // The name is looked up before the clock starts: only the connect is timed.
    Result<std::vector<bound::SocketAddress>> addrs = bound::resolve_bounded(host, port, d);
    // A failed lookup or connect uses up one of the three tries; all three failing gives none.
    if (!addrs) continue;
    const auto start = std::chrono::steady_clock::now();
    Result<bound::TcpStream> s = bound::connect_addresses_bounded(host, *addrs, d);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) continue;
    // Delays only add time, so the smallest reading is closest to the path's own: 0.080, 0.031 and
    // 0.045 give 0.031.
    if (!best || secs < *best) best = secs;
  }
  return best;
}

std::optional<double> probe_rtt(std::string_view region) { return probe_connect_secs(service_host("ec2", region), 443); }

Ec2Probes default_probes() {
  // The lambda calls own_public_address with its default URL, which a plain function pointer would
  // lose.
  return Ec2Probes{[](std::string_view region) { return probe_rtt(region); }, [] { return own_public_address(); }};
}

bool is_credential_error(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes{
      "AuthFailure",           "InvalidAccessKeyId",         "IncompleteSignature",        "InvalidClientTokenId",
      "SignatureDoesNotMatch", "MissingAuthenticationToken", "UnrecognizedClientException"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

}  // namespace halvorix::exec
