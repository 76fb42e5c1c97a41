#pragma once
// The daemon's listening socket while the web face is not in this build: it
// answers the liveness check `/healthz` over plain HTTP (what a second daemon
// on the home, the command line's busy check and the supervisor ask) and
// refuses every other path with 404, saying so. Nothing else is served.
//
// One thread, "listener", accepts and serves every connection without ever
// blocking on one: a request must be in whole within the `read` deadline of
// its accept, and its answer written within another; connections are
// counted by peer (ConnectionGate), so idle or slow clients cannot hold the
// place of the liveness check.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

// Connections counted per peer address and in all (see ConnectionGate).
inline constexpr size_t kListenerConnectionsPerPeer = 32;
inline constexpr size_t kListenerConnections = 512;

// The answer to `/healthz`: 200 while no live tenant's loop is overdue (the
// `stall` deadline), else 503; the body {"engine", "last_swap"}.
std::pair<int, std::string> healthz_answer(const HealthContext& context);

class HealthListener {
 public:
  // Opens the listening socket on an address that parse_listen_address takes
  // (a host name is resolved).
  static Result<std::unique_ptr<HealthListener>> bind(std::string_view address);
  ~HealthListener();
  HealthListener(const HealthListener&) = delete;
  HealthListener& operator=(const HealthListener&) = delete;

  // The socket's own address, "127.0.0.1:7171" or "[::1]:7171".
  const std::string& local_address() const { return local_; }
  // Starts the "listener" thread.
  Status start(std::shared_ptr<const HealthContext> context);
  // Closes the socket and ends the thread; the address is free afterwards.
  void stop();

 private:
  struct Impl;
  explicit HealthListener(std::shared_ptr<Impl> impl, std::string local);
  std::shared_ptr<Impl> impl_;
  std::string local_;
};

}  // namespace halvorix::daemon
