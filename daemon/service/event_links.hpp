#pragma once
// What the event threads call of the service: the repo pass, the cached
// forge clients, the mirrors, the panic log and the facts log.

#include "base/error.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Hands the service's parts to the event threads' hooks.
void link_event_hooks(const ServiceHandle& service);
// Starts `events`, `arrivals`, `pushes` and `issues` once per service.
void start_service_event_threads(const ServiceHandle& service);

}  // namespace halvorix::daemon
