#pragma once
// The tenant's end of its cloud link: the thread "cloud-{tenant}" dials the
// hub over a WebSocket (wss://, or ws:// on this machine), proves the
// tenant's link token in the upgrade, pins the hub's key from its hello, and
// answers the requests the hub relays (a member's page, a forge delivery),
// one at a time, until the link breaks; then it waits (1 s doubling to 60 s)
// and dials again. Called by the boot for each tenant it starts.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/boot/live_tenants.hpp"

namespace halvorix::daemon {

struct CloudLinkContext {
  std::string tenant;
  LiveTenant live;
};

// No link: nothing. A link: the detached thread. A `cloud.json` that does
// not read: its error (the start fails).
// The body of the thread `cloud-{tenant}`: the link kept for the daemon's
// life, a panic kept in the tenant's panic log.
void cloud_link_body(const CloudLinkContext& ctx);
Status start_cloud_link(CloudLinkContext ctx);
// The reply to one message from the hub; none for a message that is not a
// request this link answers.
std::optional<std::string> answer_cloud_request(const CloudLinkContext& ctx, std::string_view text);

}  // namespace halvorix::daemon
