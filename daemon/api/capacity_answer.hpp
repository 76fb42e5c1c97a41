#pragma once
// The `capacity` answer in its two forms: the report of every backend in
// force with its row, totals, queue and this machine's processor pressure
// (asked without a viewer, as the host does), and the form of a tenant that
// sees the install's compute only as Halvorix compute.
// Reads the job table (1400) and the queue (1150) one after the other, each
// for a copy; backends are asked outside every lock. Called by the op layer
// (`capacity`) and the health answer.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon {

struct TenantService;
struct ComputeNames;

// The runs in use and the slots of the enabled backends, summed; the slot
// sum stops at the largest 32-bit value.
struct CapacityTotals {
  uint32_t in_use = 0;
  uint32_t slots = 0;
};

// One backend's row: `accept`, `backend`, `capacity`, `capacity_detail`,
// `enabled`, `in_use`, `kind`, `leases`, `load`; an enabled backend adds its
// runs and slots to `totals`. `now` is in unix seconds.
nlohmann::json capacity_backend_row(std::string_view tenant, std::string_view name, const config::Backend& entry,
                                    CapacityTotals& totals, uint64_t now);

// The report: `backends` (a row each, in name order), `load`, `machine`,
// `queue`, `running`; the error of reading the backends in force.
Result<nlohmann::json> capacity_report(TenantService& service);

// The viewer's form: `backends` (the offered compute machines, then the
// configured backends), `eta_secs`, `queue`, `queued`, `running`; the error
// of reading the configured backends.
Result<nlohmann::json> install_compute_capacity(TenantService& service, const ComputeNames& viewer);

}  // namespace halvorix::daemon
