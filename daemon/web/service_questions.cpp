/*
 * Answers totals and yes-or-no questions about a list of tenant services by walking it afresh on
 * each call. The sums visit the whole list, while the other questions stop at the first match, so
 * an empty list gives 0, false or nullopt. Entries must hold a service, as the pointer is
 * dereferenced untested.
 */
#include "daemon/web/service_questions.hpp"

#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/watchdog.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

uint64_t jobs_held(const ServiceList& services) {
  uint64_t sum = 0;
  for (const auto& [name, tenant] : services) sum += running_job_count(*tenant.service);
  return sum;
}

// With 3 running jobs in a quiet service and 2 in one that is not, this gives 2 where `jobs_held`
// gives 5.
uint64_t jobs_held_not_quiet(const ServiceList& services) {
  uint64_t sum = 0;
  for (const auto& [name, tenant] : services)
    if (!jobs_quiet(*tenant.service)) sum += running_job_count(*tenant.service);
  return sum;
}

uint64_t live_count(const ServiceList& services) {
  uint64_t sum = 0;
  for (const auto& [name, tenant] : services) sum += events::feed_news(*tenant.service);
  return sum;
}

bool some_loop_stalled(const ServiceList& services, std::chrono::nanoseconds bound) {
  for (const auto& [name, tenant] : services)
    if (loop_stall_note(*tenant.service, bound)) return true;
  return false;
}

bool some_service_busy(const ServiceList& services) {
  for (const auto& [name, tenant] : services)
    if (!jobs_quiet(*tenant.service)) return true;
  return false;
}

bool some_service_paused(const ServiceList& services) {
  for (const auto& [name, tenant] : services)
    if (pause_marker_fresh(tenant.service->home)) return true;
  return false;
}

// List order decides: the first tenant whose store accepts the token is the owner.
std::optional<TokenOwner> token_owner(const ServiceList& services, std::string_view token, uint64_t now) {
  for (const auto& [name, tenant] : services)
    if (auto holder = authenticate_token(TokenPlace::of(tenant.service->tenant_store()), token, now))
      return TokenOwner{name, tenant, std::move(*holder)};
  return std::nullopt;
}

}  // namespace halvorix::daemon
