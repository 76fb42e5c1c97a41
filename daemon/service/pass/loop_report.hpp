#pragma once
// The loop report of a tenant: when its loop last passed, how many passes it
// made, the problems of the last pass, the waits of noted events, its heals,
// the work it is stuck on and the deadlines it runs under.

#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

LoopReport loop_health(TenantService& service);

}  // namespace halvorix::daemon
