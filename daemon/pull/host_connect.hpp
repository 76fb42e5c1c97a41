#pragma once
// The install's side of a host's connection at /host/connect: the upgrade's
// checks and refusals, the handshake that proves the host by its key over a
// value of this TLS connection, the registration of the live link, and the
// link's loop (host_link_loop.cpp) on the listener's connection thread.
// Also the listener's HostService, which answers /host/join too.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/web/listener_context.hpp"
#include "exec/remote/host_wire.hpp"

namespace halvorix::daemon {

// The times a link keeps; tests shorten them.
struct LinkTimes {
  std::chrono::nanoseconds round = std::chrono::milliseconds(50);
  std::chrono::nanoseconds silent = std::chrono::seconds(45);
  std::chrono::nanoseconds ping = std::chrono::seconds(15);
  std::chrono::nanoseconds check = std::chrono::seconds(10);
  std::chrono::nanoseconds first_message = std::chrono::seconds(10);
};

Status host_link_loop(const fs::path& home, exec::WireLink& wire, HostLinkState& link, const Host& host,
                      const LinkTimes& times);
Status host_handshake(const fs::path& home, exec::WireLink& wire, const Host& host, std::string_view address,
                      std::string_view exporter, const LinkTimes& times);

// The listener's service of the compute hosts of the home.
std::shared_ptr<HostService> make_host_service(fs::path home, LinkTimes times = {});

}  // namespace halvorix::daemon
