// The UI address step's detection: listings of `ip` and `ifconfig` read into
// addresses with the notes on those others are unlikely to reach, and the
// address proposed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/boot/ui_address_choices.hpp"

namespace halvorix::daemon::setup_detect_test {

// Fixed listings and address lists are fed to the detection functions, so the expected addresses
// don't depend on the machine running the tests. A listing becomes entries of address, interface
// and optional note; such a list, with the host a person was seen using, then becomes the JSON
// answer. The note links the two: a noted address stays listed but is passed over for the
// proposal.
TEST(SetupDetect, ListingsAreReadWithTheirNotes) {
  // Loopback and inet6 lines must yield nothing, the /24 is cut off, and neither the literal
  // backslash of one-line output nor the \r may stick to a name.
  const std::string ip =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\n"
      "3: eth1    inet 10.0.2.15/24 scope global eth1\n"
      "4: br-1a2b    inet 172.18.0.1/16 scope global br-1a2b\r\n"
      "2: eth0    inet6 fe80::1/64 scope link\n";
  EXPECT_EQ(parse_interface_addresses(ip),
            (std::vector<DetectedAddress>{{"192.168.1.20", "eth0", std::nullopt},
                                          {"10.0.2.15", "eth1", "a VirtualBox/QEMU NAT address"},
                                          {"172.18.0.1", "br-1a2b", "a virtual interface (br-1a2b)"}}));
  // The interface's name stands only on the unindented line, so en0 must be carried past the inet6
  // line to the inet one.
  const std::string ifconfig =
      "lo0: flags=8049<UP,LOOPBACK> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"
      "en0: flags=8863<UP,BROADCAST> mtu 1500\n\tinet6 fe80::1%en0 prefixlen 64\n"
      "\tinet 192.168.64.1 netmask 0xffffff00 broadcast 192.168.64.255\n";
  EXPECT_EQ(parse_interface_addresses(ifconfig),
            (std::vector<DetectedAddress>{{"192.168.64.1", "en0", "a macOS VM bridge address"}}));
  EXPECT_EQ(unreachable_address_note("169.254.3.4", "eth0"), "a link-local address");
  EXPECT_EQ(unreachable_address_note("192.168.122.9", "x"), "a libvirt NAT address");
  // This address has no note of its own; the interface's name alone earns it one.
  EXPECT_EQ(unreachable_address_note("10.1.1.1", "docker0"), "a virtual interface (docker0)");
}

TEST(SetupDetect, TheProposalIsTheHostSeenElseTheFirstLikelyAddress) {
  const std::vector<DetectedAddress> listed{{"10.0.2.15", "eth1", "a VirtualBox/QEMU NAT address"},
                                            {"192.168.1.20", "eth0", std::nullopt}};
  struct Case {
    std::optional<std::string> seen;
    nlohmann::json seen_shown;
    nlohmann::json recommended;
  } cases[] = {
      {"192.168.1.20:8443", "192.168.1.20", "192.168.1.20"},
      {"[fe80::1]:443", "fe80::1", "fe80::1"},
      {"ci.example.com", "ci.example.com", "ci.example.com"},
      {"localhost:8443", nullptr, "192.168.1.20"},
      {"127.0.0.1", nullptr, "192.168.1.20"},
      {std::nullopt, nullptr, "192.168.1.20"},
  };
  // A port and IPv6 brackets are stripped from the host seen: "[fe80::1]:443" gives fe80::1,
  // proposed although it is not listed. Loopback hosts count as not seen.
  for (const Case& c : cases) {
    const nlohmann::json answer = ui_address_choices_from(listed, c.seen);
    EXPECT_EQ(answer["seen"], c.seen_shown) << c.seen.value_or("-");
    EXPECT_EQ(answer["recommended"], c.recommended) << c.seen.value_or("-");
    EXPECT_EQ(answer["addresses"].size(), 2u);
    EXPECT_FALSE(answer["hostname"].get<std::string>().empty());
  }
  // With only a noted address, nothing is proposed.
  EXPECT_EQ(ui_address_choices_from({listed[0]}, std::nullopt)["recommended"], nullptr);
  EXPECT_EQ(ui_address_choices_from({}, std::nullopt)["addresses"], nlohmann::json::array());
}

}  // namespace halvorix::daemon::setup_detect_test
