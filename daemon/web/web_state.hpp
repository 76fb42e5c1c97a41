#pragma once
// The web server: the router that answers every request the listener reads
// and does not take itself, its fixed answers, sign-in and sessions, the API
// and MCP entries, the live event stream and the tenants' pages.
//
// Owns: `WebState`, built once when the daemon starts serving and shared by
// every worker thread. Calls: the op layer (daemon/api/), the token and
// account stores, the live tenants. Called by: the listener's request loop,
// through `WebRouter` (router.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/boot/home.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/session.hpp"

namespace halvorix::hub {
class Hub;
}

namespace halvorix::daemon {

class LiveTenants;
struct UiTlsState;

struct WebState {
  // Under it `{tenant}.{domain}` names a tenant's pages.
  std::optional<std::string> pages_domain;
  // The home; empty on a process without one.
  std::filesystem::path home;
  // Host access: the home opened (its store holds the host token store that
  // signs in the operator). None: no host access.
  std::shared_ptr<const Home> host;
  std::shared_ptr<LiveTenants> tenants;
  std::shared_ptr<UiTlsState> tls;
  // This process serves the hub role, with the hub's state: its pages under
  // /app, its API for people signed in to it and its daemons' origins.
  bool hub = false;
  std::shared_ptr<hub::Hub> hub_state;
  std::string version;
  InstallSessions install_sessions;
  // The hub's pages' clock (Unix seconds) for its sign-ins and mailed
  // links; none: the system's. Tests set it to move time on.
  std::function<uint64_t()> clock;

  bool has_host_access() const { return host != nullptr; }
  TokenPlace host_tokens() const { return TokenPlace::host(host->store); }
};

}  // namespace halvorix::daemon
