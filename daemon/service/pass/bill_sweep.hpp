#pragma once
// The end of the machines thread's run: the rented backends of the tenant
// have their overhead charges booked and, once a day, yesterday's bill
// reconciled against what was booked (daemon/costs/bill_reconcile). Called
// by the machines thread the tenant's reaping starts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/backend.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

struct TenantService;

// How the sweep opens a backend; exec::open_backend unless a test sets one.
using BackendOpener = std::function<std::unique_ptr<exec::ComputeBackend>(const std::string&, const config::Backend&)>;

void reconcile_bills(TenantService& service, const std::map<std::string, config::Backend>& backends, uint64_t now,
                     const BackendOpener& open = {});
// The same over the tenant's backends in force, at the present time: the
// last step of the `machines` thread (runner_reaping.hpp).
void reconcile_billed(TenantService& service);

}  // namespace halvorix::daemon
