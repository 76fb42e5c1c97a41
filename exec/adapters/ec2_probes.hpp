#pragma once
// The EC2 backend's two network probes (this host's public address, and
// the round-trip time to a region's EC2 endpoint), kept as replaceable
// function objects, and the error codes that say the key is bad.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

// Where this host's public address is asked.
inline constexpr std::string_view kOwnAddressUrl = "https://checkip.amazonaws.com/";

// This host's public address: one GET of `url` within 10 seconds, its body
// trimmed, taken only when it is an IPv4 or IPv6 address. None on any
// failure.
std::optional<std::string> own_public_address(std::string_view url = kOwnAddressUrl);

// The shortest of three timed TCP connects to host:port (each closed at
// once, failed ones skipped), after one untimed connect that must succeed;
// each connect within the `connect` deadline and at most 5 seconds.
std::optional<double> probe_connect_secs(std::string_view host, uint16_t port);
// The same to the region's EC2 endpoint on port 443.
std::optional<double> probe_rtt(std::string_view region);

struct Ec2Probes {
  std::function<std::optional<double>(std::string_view region)> rtt;
  std::function<std::optional<std::string>()> own_address;
};
// The probes that ask the network.
Ec2Probes default_probes();

// The EC2 error codes of a key that is missing, wrong or badly signed.
bool is_credential_error(std::string_view code);

}  // namespace halvorix::exec
