#pragma once
// The machine's IPv4 addresses for the UI's address step: each with its
// interface and, for one that other machines are unlikely to reach (a NAT,
// bridge or link-local address), why; and the one proposed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct DetectedAddress {
  std::string ip;
  std::string iface;
  std::optional<std::string> unlikely;
  friend bool operator==(const DetectedAddress&, const DetectedAddress&) = default;
};

// The addresses an `ip -o -4 addr show` or `ifconfig -a` listing names.
std::vector<DetectedAddress> parse_interface_addresses(std::string_view text);
std::optional<std::string> unreachable_address_note(std::string_view ip, std::string_view iface);
// `ip`, else `ifconfig`; empty when neither gives any.
std::vector<DetectedAddress> list_interface_addresses();
// {addresses, seen, recommended, hostname, note} from the given addresses.
nlohmann::json ui_address_choices_from(const std::vector<DetectedAddress>& addresses,
                                       const std::optional<std::string>& seen);
nlohmann::json ui_address_choices(const std::optional<std::string>& seen);

}  // namespace halvorix::daemon
