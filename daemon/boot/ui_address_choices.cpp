/*
 * Turns the output of `ip` or `ifconfig` into a list of IPv4 addresses and proposes one for other
 * machines to use. The line parser gives each address its interface and, where a listed range or
 * interface prefix matches, a note on why it is a poor choice. The JSON builder prefers the host
 * the caller has seen; without a usable one it takes the first address that carries no note. No
 * state is kept between calls.
 */
#include "daemon/boot/ui_address_choices.hpp"

#include <arpa/inet.h>

#include <cstdint>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace detail_ui_address_choices {

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool within(uint32_t ip, std::string_view net, int bits) {
  // Dereferenced without a check: the net must be a well-formed dotted address.
  const uint32_t base = *parse_ipv4(net);
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (base & mask);
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::string> listing(const char* program, std::vector<std::string> args) {
  bound::Command c(program, std::move(args));
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(10));
  if (!done || !done->exited() || done->code() != 0) return std::nullopt;
  return base::utf8_lossy(done->out);
}

constexpr std::string_view kNote =
    "A VM or container often has a NAT address of its own that nothing else can reach: pick the one your other "
    "machines use.";

}  // namespace detail_ui_address_choices

using namespace detail_ui_address_choices;

std::optional<std::string> unreachable_address_note(std::string_view ip, std::string_view iface) {
  if (auto v = parse_ipv4(ip)) {
    static constexpr std::pair<std::string_view, std::pair<int, std::string_view>> kRanges[] = {
        {"10.0.2.0", {24, "a VirtualBox/QEMU NAT address"}},    {"169.254.0.0", {16, "a link-local address"}},
        {"172.17.0.0", {16, "a container bridge address"}},     {"192.168.5.0", {24, "a Lima/VM NAT address"}},
        {"192.168.122.0", {24, "a libvirt NAT address"}},       {"192.168.64.0", {24, "a macOS VM bridge address"}},
    };
    for (const auto& [net, rule] : kRanges)
      if (within(*v, net, rule.first)) return std::string(rule.second);
  }
  for (std::string_view prefix : {"docker", "br-", "veth", "virbr", "vmnet", "bridge", "cni", "flannel"})
    if (iface.starts_with(prefix)) return fmt::format("a virtual interface ({})", iface);
  return std::nullopt;
}

std::vector<DetectedAddress> parse_interface_addresses(std::string_view text) {
  std::vector<DetectedAddress> out;
  // Outlives the line, because `ifconfig` names the interface on a header line above its
  // addresses.
  std::string iface;
  for (std::string_view line : base::split_at(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> tokens = tokens_of(line);
    size_t at = 0;
    while (at < tokens.size() && tokens[at] != "inet") ++at;
    if (at < tokens.size()) {
      if (at >= 2 && tokens[0].ends_with(':')) {
        std::string_view name = tokens[1];
        while (name.ends_with(':')) name.remove_suffix(1);
        iface = std::string(name);
      }
      if (at + 1 >= tokens.size()) continue;
      std::string_view ip = tokens[at + 1];
      // Without a slash, find gives npos and the whole token is kept.
      ip = ip.substr(0, ip.find('/'));
      const auto v = parse_ipv4(ip);
      if (!v || (*v >> 24) == 127) continue;
      in_addr a{htonl(*v)};
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
      out.push_back(DetectedAddress{dotted, iface, unreachable_address_note(dotted, iface)});
      continue;
    }
    // An unindented line without an "inet" token is taken as a header: "eth0: flags=..." sets the
    // name to eth0.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      if (size_t colon = line.find(':'); colon != std::string_view::npos) iface = std::string(line.substr(0, colon));
    }
  }
  return out;
}

std::vector<DetectedAddress> list_interface_addresses() {
  if (auto text = listing("ip", {"-o", "-4", "addr", "show"})) {
    auto found = parse_interface_addresses(*text);
    // A listing with nothing but loopback addresses parses to an empty list, so `ifconfig` is
    // tried then too.
    if (!found.empty()) return found;
  }
  if (auto text = listing("ifconfig", {"-a"})) return parse_interface_addresses(*text);
  return {};
}

nlohmann::json ui_address_choices_from(const std::vector<DetectedAddress>& addresses,
                                       const std::optional<std::string>& seen) {
  nlohmann::json list = nlohmann::json::array();
  for (const DetectedAddress& a : addresses)
    list.push_back({{"ip", a.ip}, {"iface", a.iface},
                    {"unlikely", a.unlikely ? nlohmann::json(*a.unlikely) : nlohmann::json(nullptr)}});
  std::optional<std::string> host;
  if (seen) {
    std::string_view h = *seen;
    if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = h.substr(colon + 1);
      if (port.starts_with('+')) port.remove_prefix(1);
      // Five digits at most keep a port that counts within uint32_t. For longer text n may wrap,
      // but digits is already false and n is not used.
      bool digits = !port.empty() && port.size() <= 5;
      uint32_t n = 0;
      for (char c : port) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + static_cast<uint32_t>(c - '0');
      }
      if (digits && n <= 65535) h = h.substr(0, colon);
    }
    while (h.starts_with('[')) h.remove_prefix(1);
    while (h.ends_with(']')) h.remove_suffix(1);
    // A loopback name says nothing about how other machines reach this one, so it counts as no
    // host seen.
    if (!h.empty() && h != "localhost" && h != "::1" && !h.starts_with("127.")) host = std::string(h);
  }
  nlohmann::json recommended = nullptr;
  if (host) {
    recommended = *host;
  } else {
    // Listing order decides; when each address has a note, the recommendation stays null.
    for (const DetectedAddress& a : addresses)
      if (!a.unlikely) {
        recommended = a.ip;
        break;
      }
  }
  return nlohmann::json{{"addresses", list},
                        {"seen", host ? nlohmann::json(*host) : nlohmann::json(nullptr)},
                        {"recommended", recommended},
                        {"hostname", this_host_name()},
                        {"note", kNote}};
}

nlohmann::json ui_address_choices(const std::optional<std::string>& seen) {
  return ui_address_choices_from(list_interface_addresses(), seen);
}

}  // namespace halvorix::daemon
