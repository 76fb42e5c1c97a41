/*
 * Drives one tenant's passes on a thread of its own: the start steps once, a pass right away, then
 * a sleep of `interval` before each further pass, with exceptions caught per step so that one
 * failed pass does not end the loop.
 */
#include "daemon/service/loop.hpp"

#include <thread>

#include <fmt/core.h>

#include "bound/outbound.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/service/pass.hpp"

namespace halvorix::daemon {

void loop_start_steps(const ServiceHandle& service) {
  try {
    // The watchdog's restart notice and the hang report come with the
    // watchdog's hang record; the event threads start here.
    start_service_event_threads(service);
  } catch (...) {
    (void)service_caught_panic(*service, std::current_exception());
  }
}

void guarded_pass(const ServiceHandle& service) {
  try {
    run_pass(service);
  } catch (...) {
    (void)service_caught_panic(*service, std::current_exception());
    service_heal(*service, "loop.restarted", service->tenant, kLoopRestartedDetail);
  }
}

void run_tenant_loop(const ServiceHandle& service, const std::function<bool()>& go_on) {
  bound::ThreadLabelScope label(fmt::format("{} {}", service->tenant, "loop"));
  service_note_engine_version(*service);
  loop_start_steps(service);
  guarded_pass(service);
  for (;;) {
    std::this_thread::sleep_for(service->interval);
    // Asked after the sleep and before the pass: the first pass runs unasked, and a stop is
    // noticed only once the current interval is over.
    if (!go_on()) return;
    guarded_pass(service);
  }
}

void tenant_loop(ServiceHandle service) {
  run_tenant_loop(service, [] { return true; });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

Status start_tenant_loop(ServiceHandle service) {
  // Built before the lambda below moves `service` away; the thread then owns the handle.
  const std::string name = fmt::format("loop-{}", service->tenant);
  return spawn_named_thread(name, [service = std::move(service)]() mutable { tenant_loop(std::move(service)); });
}

}  // namespace halvorix::daemon
