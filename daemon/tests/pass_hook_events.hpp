#pragma once
// Starts a tenant's event threads with the given repo pass in place of the
// real one, the arrivals round slowed to an hour and the pushes round at the
// given period (an hour by default), so a pass runs only when something wakes
// the repo: a delivery, a poke or a noticed push.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error_records.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"

namespace halvorix::daemon::testing_events {

using RepoPass = std::function<std::optional<core::Waiting>(TenantService&, const Repo&)>;

inline void start_events_with_pass(const std::shared_ptr<TenantService>& service, RepoPass pass,
                                   std::chrono::nanoseconds pushes_every = std::chrono::hours(1),
                                   events::EventsHooks hooks = {}) {
  hooks.repo_pass = std::move(pass);
  events::set_events_hooks(*service, std::move(hooks));
  events::EventTimings timings;
  timings.arrivals_every = std::chrono::hours(1);
  timings.pushes_every = pushes_every;
  events::set_event_timings(*service, timings);
  events::start_event_threads(service);
}

}  // namespace halvorix::daemon::testing_events
