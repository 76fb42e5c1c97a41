/*
 * Turns the durations kept in the store into expected times per check and opens the backends in
 * force. The durations of each check are read once, and both the median and the 90th percentile
 * come from that one reading. Backend medians are read separately, under a key made from the run
 * key and the backend's name.
 */
#include "daemon/service/judging/check_figures.hpp"

#include "daemon/service/judging/run_keys.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

CheckDurations check_durations(const seam::TenantStore& store, std::span<const KeyedCheck> checks) {
  CheckDurations out;
  out.reserve(checks.size());
  for (const KeyedCheck& c : checks) out.emplace_back(c.name, store::read_durations(store, c.run_key));
  return out;
}

// A check without a median keeps its place with an empty value, so positions still match the list
// of checks.
std::vector<std::pair<std::string, std::optional<double>>> check_medians(const CheckDurations& durations) {
  std::vector<std::pair<std::string, std::optional<double>>> out;
  out.reserve(durations.size());
  for (const auto& [name, values] : durations) out.emplace_back(name, store::median_of_recent(values));
  return out;
}

std::vector<std::pair<std::string, std::optional<double>>> check_p90s(const CheckDurations& durations) {
  std::vector<std::pair<std::string, std::optional<double>>> out;
  out.reserve(durations.size());
  for (const auto& [name, values] : durations) out.emplace_back(name, store::p90_of_recent(values));
  return out;
}

std::vector<CheckFigure> check_figures(const seam::TenantStore& store, std::span<const KeyedCheck> checks,
                                       std::span<const std::string> backends) {
  const CheckDurations durations = check_durations(store, checks);
  const auto medians = check_medians(durations);
  const auto p90s = check_p90s(durations);
  std::vector<CheckFigure> out;
  out.reserve(checks.size());
  // Index i means the same check in all three lists, since each helper adds exactly one entry per
  // check in the order given.
  for (size_t i = 0; i < checks.size(); ++i) {
    CheckFigure f;
    f.name = checks[i].name;
    f.expected_secs = medians[i].second.value_or(300);
    f.p90 = p90s[i].second;
    // A backend without a median for this check is left out, not given the 300 second default.
    for (const std::string& backend : backends)
      if (auto m = store::median_recent_duration(store, backend_run_key(checks[i].run_key, backend)))
        f.backend_medians.emplace_back(backend, *m);
    out.push_back(std::move(f));
  }
  return out;
}

BackendObjects backend_objects(const BackendsInForce& backends) {
  BackendObjects out;
  // A backend that does not open is skipped, so the result can be shorter than the input.
  for (const auto& [name, in_force] : backends)
    if (std::shared_ptr<exec::ComputeBackend> b = exec::open_backend(name, in_force.backend)) out.emplace_back(name, b);
  return out;
}

BackendObjects backend_objects_learned(const BackendsInForce& backends, const seam::TenantStore& store) {
  BackendObjects out;
  for (const auto& [name, in_force] : backends)
    if (std::shared_ptr<exec::ComputeBackend> b = exec::open_backend(name, start_wait_estimate(store, name, in_force.backend)))
      out.emplace_back(name, b);
  return out;
}

}  // namespace halvorix::daemon
