#pragma once
// The shared compute view: the install's own backends as they stand now
// (settings, how busy, what each would answer to new work, its hourly
// creation budget), how each backend's slots and budget divide between the
// fair keys that use it, each tenant's figures summed over the backends, and
// this machine's load controller. Read from the fair-share table, the
// backends' own reports and the process load meter; the host operation that
// shows the install's backends puts it in its answer under `now`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/check_fit.hpp"

namespace halvorix::exec {

// One key's share of one backend.
struct FairRow {
  std::string tenant;  // the fair key
  uint32_t running = 0;
  bool waiting = false;  // noted waiting for a slot less than 60 s ago
  uint32_t made = 0;     // of the creation budget in the current window
  std::optional<double> fair_slots;
  std::optional<uint32_t> fair_made;
  friend bool operator==(const FairRow&, const FairRow&) = default;
};

// The backend's rows in key order, and when its creation budget resets.
struct FairRows {
  std::vector<FairRow> rows;
  std::optional<uint64_t> resets_at;
};

// The rows of the backend's fair-share entry under the home (none without
// an entry): a key has a row when it runs, made creations or waits. The
// keys that run or wait share the slots evenly (when known); those that
// made creations or wait share the budget `limit` (at least 1 each; none
// when `limit` is 0).
FairRows fair_backend_rows(const std::filesystem::path& home, std::string_view backend, bool slots_known,
                           uint32_t slots, uint32_t limit, uint64_t now);

// {tenant, running, waiting, made, fair_slots, fair_made}, in that order.
nlohmann::ordered_json fair_row_json(const FairRow& row);

// One key's figures summed over the shown backends.
struct FairTotals {
  uint32_t running = 0;
  uint32_t made = 0;
  std::optional<double> fair_slots;
  std::vector<std::string> waiting_for;  // backend names, in backend order
  friend bool operator==(const FairTotals&, const FairTotals&) = default;
};

// Adds one backend's rows into the totals by key.
void add_fair_rows(std::map<std::string, FairTotals>& totals, std::string_view backend, const std::vector<FairRow>& rows);

// A backend's answer to an offered job: {"accept":"now","cost","run_secs",
// "start_latency"}, {"accept":"later","why"} or {"accept":"never","why"}.
nlohmann::ordered_json accept_to_json(const Fit& fit);

// The hourly idle cost of `idle_slots`, in millionths per hour: nothing for
// billing per minute, the price per minute for per-hour-minimum billing, and
// for sunk machines the reference price when set, else the price.
uint64_t idle_cost_per_hour(const BackendProfile& profile, uint32_t idle_slots);

// The view as one object {at, backends, tenants, idle_cost_per_hour,
// machine}: the backends that have a compute id, in name order; one entry
// per tenant of `tenants`, in that order, with `compute_on` from the given
// test (whether the install's compute takes that tenant's work). Fails only
// with the error of giving the backends their compute ids.
Result<nlohmann::ordered_json> fair_view(const std::filesystem::path& home,
                                         const std::map<std::string, config::Backend>& backends,
                                         const std::vector<std::string>& tenants,
                                         const std::function<bool(std::string_view tenant)>& compute_on);

}  // namespace halvorix::exec
