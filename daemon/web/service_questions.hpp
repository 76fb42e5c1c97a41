#pragma once
// The questions the web face asks of every running tenant service, each
// answered per service and combined: the jobs held, those of services that
// are not quiet, the live counters, whether a loop is stalled, a service busy
// or paused, and whose token a bearer token is. Each service's reference is
// held for its own question only. Calls the jobs part, the watchdog's stall
// note, the pause markers and the token stores; called by the router, the
// live stream and the sign-in checks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/boot/live_tenants.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

using ServiceList = std::vector<std::pair<std::string, LiveTenant>>;

// The sum of the services' `running_job_count`.
uint64_t jobs_held(const ServiceList& services);
// The same, counting 0 for each service whose jobs are quiet.
uint64_t jobs_held_not_quiet(const ServiceList& services);
// The sum of the services' feed counters.
uint64_t live_count(const ServiceList& services);
// Whether some service's loop made no progress within `bound`.
bool some_loop_stalled(const ServiceList& services, std::chrono::nanoseconds bound);
// Whether some service's jobs are not quiet.
bool some_service_busy(const ServiceList& services);
// Whether a fresh pause or drain marker lies in some service's directory.
bool some_service_paused(const ServiceList& services);

// The first tenant whose token store holds a valid token for `token` at
// `now`, with that token's record.
struct TokenOwner {
  std::string tenant;
  LiveTenant live;
  TokenHolder holder;
};
std::optional<TokenOwner> token_owner(const ServiceList& services, std::string_view token, uint64_t now);

}  // namespace halvorix::daemon
