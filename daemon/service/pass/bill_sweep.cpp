/*
 * Walks a tenant's backends, books the events of the rented ones and reconciles the bills that are
 * due. reconcile_billed builds the map of backends with their keys filled in and hands it to
 * reconcile_bills, which opens each rented one and goes on to the next when a bill fails.
 */
#include "daemon/service/pass/bill_sweep.hpp"

#include <optional>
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

}  // namespace detail_bill_sweep

void reconcile_bills(TenantService& service, const std::map<std::string, config::Backend>& backends, uint64_t now,
                     const BackendOpener& open) {
  std::optional<std::vector<std::string>> tenants;
  for (const auto& [name, entry] : backends) {
    if (!detail_bill_sweep::rented(entry.kind)) continue;
    std::unique_ptr<exec::ComputeBackend> backend = open ? open(name, entry) : exec::open_backend(name, entry);
    if (!backend) continue;
    (void)book_backend_events(service.store, *backend);
    // The events above are booked for a disabled backend too; only its bill is left alone.
    if (!entry.enabled || !bill_needs_reconciling(service.store, name, now)) continue;
    // Read at the first backend that is due and reused for the rest, so a run with nothing due
    // never asks for the accounts.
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
    // A key held beside the backend replaces the entry's own.
    if (b.key) entry.api_key = b.key;
    backends.emplace(name, std::move(entry));
  }
  reconcile_bills(service, backends, core::now_unix_secs());
}

}  // namespace halvorix::daemon
