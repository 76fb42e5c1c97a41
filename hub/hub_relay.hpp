#pragma once
// The relay of a member's page request to one of the org's daemons: the
// member and the daemon are checked, the page shell and the request id are
// made, the request is signed (hub_assertion.hpp) and sent down the
// daemon's live link, and the answer is waited for. Called by the web
// router for a request on a daemon's own origin; the hub's end of the link
// (in the daemon's web server) carries the message.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::hub {

class Hub;
class DaemonLinkRegistry;

struct RelayAsk {
  std::string org;
  std::string daemon;
  std::string user;
  std::string method;  // GET or POST
  std::string path;
  std::string query;  // a GET's
  std::string body;   // a POST's form
  uint64_t now = 0;
  std::string hub_url;  // the hub's public address
};

inline constexpr std::chrono::seconds kRelayWait{20};

// The daemon's answer, parsed, or the relay's error.
Result<nlohmann::json> relay_to_org_daemon(Hub& hub, const RelayAsk& ask,
                                           std::chrono::nanoseconds wait = kRelayWait);
// Sends the message down the link of (org, daemon) and waits for its answer.
Result<std::string> send_over_daemon_link(DaemonLinkRegistry& links, const std::string& org,
                                          const std::string& daemon, std::string message,
                                          std::chrono::nanoseconds wait = kRelayWait);
// The request id: 16 hex digits of the SHA-256 of org, daemon, user, now
// and path joined.
std::string relay_request_id(std::string_view org, std::string_view daemon, std::string_view user, uint64_t now,
                             std::string_view path);

}  // namespace halvorix::hub
