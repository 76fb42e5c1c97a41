#pragma once
// A backend's bill read from its provider, reconciled once a day against
// what the install booked for it: the fact that records the outcome (one per
// backend and day), the accounts a bill covers, the mark that a day is done,
// and the step that reads the bill and records it. Called by the tenant
// pass's bill sweep; the cost pages read the facts.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "core/usage_record.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The usage record of a backend's overhead charge (booked in the charge's
// tenant, "install" when it names none that is valid).
core::Record overhead_usage_record(const exec::BackendProfile& backend, const exec::BackendEvent& charge);
// Books the backend's gathered charges in their tenants' usage ledgers; a
// booking that fails is said on standard error and the next follows. The
// number booked.
size_t book_backend_events(const std::shared_ptr<seam::Store>& store, exec::ComputeBackend& backend);

// The "bill_reconciled" fact of a backend and day ("YYYY-MM-DD"): booked
// against billed, or why the bill could not be read.
core::Fact bill_reconciled_fact(const std::string& backend, const std::string& day, uint64_t at, uint64_t booked,
                                const Result<exec::Bill>& bill);

// The tenants with a tenant.json in the store, and "install"; sorted, once
// each. A failed listing gives "install" alone.
std::vector<std::string> bill_accounts(seam::Store& store);

// "bill-reconciled/<backend>/<day>", in the install's store.
std::string bill_mark_key(const std::string& backend, const std::string& day);
// Whether yesterday's bill (the UTC day before `now`'s) of the backend is
// still to be reconciled: no mark, or a mark that cannot be read.
bool bill_needs_reconciling(const std::shared_ptr<seam::Store>& store, const std::string& backend, uint64_t now);

struct TenantCosts {
  std::vector<std::string> tenants;  // those with a cost on the backend, in the given order
  uint64_t total = 0;                // micro-dollars
};
// What the tenants' usage records of the day charged for the backend; a
// tenant whose records cannot be read counts as none.
TenantCosts tenant_costs_on_backend(const std::shared_ptr<seam::Store>& store, const std::vector<std::string>& tenants,
                                    const std::string& backend, const std::string& day);

// Reads yesterday's bill of the backend and records the fact in the
// install's facts (and each tenant's that had a cost on it), then the mark:
// true when recorded now, false when the day was done already.
Result<bool> reconcile_backend_bill(const std::shared_ptr<seam::Store>& store, const std::vector<std::string>& tenants,
                                    exec::ComputeBackend& backend, uint64_t now);

}  // namespace halvorix::daemon
