#pragma once
// The hub's end of a daemon's link, served by a process with the hub role:
// the upgrade at /link (or /cloud/link/...) proves a claimed link token, the
// hub greets the daemon with its hello (the held usage id, the hub's key,
// the owner), then carries the hub's relayed requests down the link and the
// daemon's answers back to their waiters, and hands the daemon's own
// messages (pings, state reports, usage) to the hub. Runs on the listener's
// connection thread for the link's whole life.

#include <memory>

#include "daemon/web/listener_context.hpp"

namespace halvorix::hub {
class Hub;
}

namespace halvorix::daemon {

std::shared_ptr<HubLinkService> make_hub_link_service(std::shared_ptr<hub::Hub> hub);
// One link, on the stream handed over after the upgrade's head.
void serve_hub_link(hub::Hub& hub, DeadlineStream& stream, const HttpHeaders& headers, std::string buffered);

}  // namespace halvorix::daemon
