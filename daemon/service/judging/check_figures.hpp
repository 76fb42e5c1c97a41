#pragma once
// The per-check timing figures judging, planning, regeneration and measuring
// gather from the durations kept in the tenant's store (the last 20 of a
// key: the median at index n / 2, the 90th percentile at ceil(0.9 n) - 1),
// and the backend objects made for the backends in force. Every list is in
// name order.
//
// Reads the store. Called by the judging, the runs and the regeneration.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/service/jobs/backends.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// A check by name with the key its durations are kept under.
struct KeyedCheck {
  std::string name;
  std::string run_key;
};

using CheckDurations = std::vector<std::pair<std::string, std::vector<double>>>;
CheckDurations check_durations(const seam::TenantStore& store, std::span<const KeyedCheck> checks);
std::vector<std::pair<std::string, std::optional<double>>> check_medians(const CheckDurations& durations);
std::vector<std::pair<std::string, std::optional<double>>> check_p90s(const CheckDurations& durations);

struct CheckFigure {
  std::string name;
  double expected_secs = 300;  // the median, 300 without history
  std::optional<double> p90;
  std::vector<std::pair<std::string, double>> backend_medians;  // backends with durations there only
};
// The figures of each check: its median (or 300 s), its 90th percentile and
// the median of its durations on each backend in force ("{key}--on--{name}").
std::vector<CheckFigure> check_figures(const seam::TenantStore& store, std::span<const KeyedCheck> checks,
                                       std::span<const std::string> backends);

// One backend object per backend in force that opens, in name order.
using BackendObjects = std::vector<std::pair<std::string, std::shared_ptr<exec::ComputeBackend>>>;
BackendObjects backend_objects(const BackendsInForce& backends);
// The same, each made from a copy of its entry whose start latency is the
// median of the backend's recorded start waits, when there are any.
BackendObjects backend_objects_learned(const BackendsInForce& backends, const seam::TenantStore& store);

}  // namespace halvorix::daemon
