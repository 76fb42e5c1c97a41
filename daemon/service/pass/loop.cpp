/*
 * Runs one tenant's passes one after another on a thread of its own. The start steps come first,
 * since they tell of the previous daemon's end and start the event threads, and the passes follow
 * with a pause between them. The start steps and each pass have separate catch blocks, so an
 * exception in either is recorded and the loop still reaches its next pass.
 */
#include "daemon/service/pass/loop.hpp"

#include <thread>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/outbound.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/boot/watchdog.hpp"
#include "seam/durable.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/service/jobs/carried_runs.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/service/work/daemon_hang.hpp"

namespace halvorix::daemon {

void note_watchdog_restart(TenantService& service) {
  const auto path = hang_record_path(service.home);
  auto bytes = base::read_file_if_exists(path);
  if (!bytes || !*bytes) return;
  auto record = base::json_value_from_str(**bytes);
  if (!record || !record->is_object()) return;
  const auto tenant = record->find("tenant");
  // The record names one tenant; the loops of the others leave it untouched, so that the named one
  // still finds it unseen.
  if (tenant == record->end() || !tenant->is_string() || tenant->get<std::string>() != service.tenant) return;
  // A missing or non-boolean mark counts as unseen.
  if (const auto seen = record->find("seen"); seen != record->end() && seen->is_boolean() && seen->get<bool>())
    return;
  std::string why;
  if (const auto w = record->find("why"); w != record->end() && w->is_string()) why = w->get<std::string>();
  // The heal comes before the mark: if the write fails, the next start reports the restart again
  // rather than losing it.
  service_heal(service, "loop.restarted", service.tenant,
               fmt::format("the watchdog ended a loop that made no progress and its supervisor started it again; "
                           "judgements resume from the store ({})",
                           why));
  (*record)["seen"] = true;
  (void)seam::write_file_atomic(path, base::json_compact(*record));
}

void loop_start_body(const ServiceHandle& service) {
  try {
    note_watchdog_restart(*service);
    read_back_carried_runs(*service);
    // A hang that ended the previous daemon: its fact and work item (its
    // alarm is the alarms report's, which reads the same record).
    report_daemon_hang(*service);
    start_service_event_threads(service);
  } catch (...) {
    (void)service_caught_panic(*service, std::current_exception());
  }
}

// Catches here as well as around each repo's pass, because the steps a pass runs for the whole
// tenant have no guard of their own in it.
void guarded_pass(const ServiceHandle& service) {
  try {
    run_pass(service);
  } catch (...) {
    (void)service_caught_panic(*service, std::current_exception());
    service_heal(*service, "loop.restarted", service->tenant, kLoopRestartedDetail);
  }
}

// The first pass runs without asking go_on, which is asked only after a full pause, so a stop
// takes effect up to one interval late and never cuts a pass short.
void run_tenant_loop(const ServiceHandle& service, const std::function<bool()>& go_on) {
  bound::ThreadLabelScope label(fmt::format("{} {}", service->tenant, "loop"));
  service_note_engine_version(*service);
  loop_start_body(service);
  guarded_pass(service);
  for (;;) {
    std::this_thread::sleep_for(service->interval);
    if (!go_on()) return;
    guarded_pass(service);
  }
}

void tenant_loop(ServiceHandle service) {
  // The condition is constantly true, so the call does not return and the sleep below is not
  // reached.
  run_tenant_loop(service, [] { return true; });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

Status start_tenant_loop(ServiceHandle service) {
  // Built before the handle is moved into the thread's closure, which then shares ownership of the
  // service for as long as the loop runs.
  const std::string name = fmt::format("loop-{}", service->tenant);
  return spawn_named_thread(name, [service = std::move(service)]() mutable { tenant_loop(std::move(service)); });
}

}  // namespace halvorix::daemon
