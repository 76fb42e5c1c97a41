#pragma once
// What the daemon's start-up gives its HTTP listener, shared read-only by
// every listener thread: the UI's TLS state (its server configuration; none
// serves plain HTTP alone), the router, the live tenants (a panic while
// answering is kept with the tenant the request was for) and the two optional
// services that take over a connection: the hub and cloud link, and the
// compute hosts' join and wire.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/web/handler.hpp"
#include "daemon/web/http.hpp"

struct ssl_ctx_st;

namespace halvorix::daemon {

class DeadlineStream;
class LiveTenants;
struct UiTlsState;

// The hub or cloud link: a WebSocket upgrade at /link or /cloud/link/...,
// served on the connection until it ends. `buffered`: bytes read past the
// request's head.
class HubLinkService {
 public:
  virtual ~HubLinkService() = default;
  virtual void hub_link_upgrade(DeadlineStream& stream, const HttpHeaders& headers, std::string buffered) = 0;
};

// Compute hosts: the join (POST /host/join) and the host wire (a WebSocket
// upgrade at GET /host/connect over TLS).
class HostService {
 public:
  virtual ~HostService() = default;
  // The status and the compact JSON text of the answer.
  virtual std::pair<uint16_t, std::string> answer_host_join(std::string_view peer, const HttpHeaders& headers,
                                                            std::string_view body) = 0;
  virtual void host_wire_upgrade(DeadlineStream& stream, std::string buffered, const HttpHeaders& headers,
                                 std::string_view peer) = 0;
};

struct ListenerContext {
  // Hosts `<tenant>.<domain>` name their tenant.
  std::optional<std::string> domain;
  std::filesystem::path home;
  std::shared_ptr<LiveTenants> live;
  // The UI's TLS state; none: plain HTTP only.
  std::shared_ptr<UiTlsState> ui;
  std::shared_ptr<RequestHandler> router;
  std::shared_ptr<HubLinkService> hub_link;
  std::shared_ptr<HostService> hosts;
  // The running release, sent as X-Halvorix-Engine.
  std::string version;

  // The TLS server configuration, none without TLS state.
  ssl_ctx_st* tls_config() const;
};

}  // namespace halvorix::daemon
