#pragma once
// Infra incidents and backend changes in the tenant's feed: the tripwire's
// install-wide state (daemon/boot/tripwire.hpp) turned into `incident` and
// `backend.changed` events, each at most once a service lifetime; and, once
// an incident has cleared, the clearing work for this tenant's changes
// (their voided results forgotten, their work items refunded or withdrawn,
// each judged again), done once per tenant and incident. Called by the feed
// step of every pass.

#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/boot/tripwire.hpp"

namespace halvorix::daemon {

struct TenantService;

void incident_step(TenantService& service);
// The recorded changes of the tenant's backends, oldest first.
std::vector<tripwire::Change> recent_backend_changes(TenantService& service);
// Notes (key, seconds, word) in the service's set of noted events; whether it
// was new.
bool note_event_once(TenantService& service, std::string_view key, uint64_t secs, std::string_view word);

}  // namespace halvorix::daemon
