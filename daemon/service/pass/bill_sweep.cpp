#include "daemon/service/pass/bill_sweep.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "bound/outbound.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/side_threads.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/costs/bill_reconcile.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_bill_sweep {

bool rented(config::Kind k) { return k == config::Kind::brindlow || k == config::Kind::ec2; }

std::atomic<bool>& machines_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace detail_bill_sweep

void reconcile_bills(TenantService& service, const std::map<std::string, config::Backend>& backends, uint64_t now,
                     const BackendOpener& open) {
  std::optional<std::vector<std::string>> tenants;
  for (const auto& [name, entry] : backends) {
    if (!detail_bill_sweep::rented(entry.kind)) continue;
    std::unique_ptr<exec::ComputeBackend> backend = open ? open(name, entry) : exec::open_backend(name, entry);
    if (!backend) continue;
    (void)book_backend_events(service.store, *backend);
    if (!entry.enabled || !bill_needs_reconciling(service.store, name, now)) continue;
    if (!tenants) tenants = bill_accounts(*service.store);
    auto done = reconcile_backend_bill(service.store, *tenants, *backend, now);
    if (!done) record_failed_heal(service, "billed.reconcile", name, done.error().to_string());
  }
}

void reconcile_billed(TenantService& service) {
  auto in_force = effective_backends(service);
  if (!in_force) return;
  std::map<std::string, config::Backend> backends;
  for (auto& [name, b] : *in_force) {
    config::Backend entry = b.backend;
    if (b.key) entry.api_key = b.key;
    backends.emplace(name, std::move(entry));
  }
  reconcile_bills(service, backends, core::now_unix_secs());
}

void start_machines_thread(TenantService& service) {
  auto in_force = effective_backends(service);
  if (!in_force) return;
  bool any = false;
  for (const auto& [name, b] : *in_force) any = any || detail_bill_sweep::rented(b.backend.kind);
  if (!any || detail_bill_sweep::machines_running().exchange(true)) return;
  try {
    std::thread([s = service.shared_from_this()] {
      SideThreadMark mark(s->tenant, "machines");
      const auto label = bound::set_thread_label(fmt::format("{} machines", s->tenant));
      try {
        reconcile_billed(*s);
      } catch (...) {
        (void)service_caught_panic(*s, std::current_exception());
      }
      bound::restore_thread_label(label);
      detail_bill_sweep::machines_running().store(false);
    }).detach();
  } catch (const std::system_error&) {
    detail_bill_sweep::machines_running().store(false);
  }
}

}  // namespace halvorix::daemon
