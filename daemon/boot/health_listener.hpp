#pragma once
// The liveness check `/healthz` as the listener answers it until the web's
// router takes it over (what a second daemon on the home, the command line's
// busy check and the supervisor ask), and the reader of a listening address
// as the operator writes it on the command line.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "daemon/boot/live_tenants.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// What the liveness answer reads.
struct HealthContext {
  fs::path home;
  std::string version;
  std::shared_ptr<LiveTenants> live;
};

// A listening address as the operator writes it: an IPv4 address, an IPv6
// address in square brackets or a host name, then ":" and a port from 0 to
// 65535 (0 lets the system pick one; one leading "+" is allowed).
struct ListenAddress {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
  bool is_ip = false;  // an IP address, not a name
};

// Refuses anything else: "`{}` is not an address to listen on: {why}; write
// host:port, as 127.0.0.1:7171, 0.0.0.0:7171 or [::1]:7171".
Result<ListenAddress> parse_listen_address(std::string_view text);

// The answer to `/healthz`: 200 while no live tenant's loop is overdue (the
// `stall` deadline), else 503; the body {"engine", "last_swap"}.
std::pair<int, std::string> healthz_answer(const HealthContext& context);

}  // namespace halvorix::daemon
