/*
 * Tells, backend by backend, whether a check has recorded history there and whether a fair share
 * of the install's own compute can be had. Durations are looked up under a store key joined from
 * run key and backend; disk and memory samples carry no backend in their key. No state is held
 * here: the caller passes in store, records and book.
 */
#include "daemon/service/judging/judging_rules.hpp"

#include "daemon/service/judging/run_keys.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

bool has_durations_on(const seam::TenantStore& store, std::string_view backend, std::string_view run_key) {
  return !store::read_durations(store, backend_run_key(run_key, backend)).empty();
}

std::optional<std::pair<std::string, double>> durations_by_backend(const seam::TenantStore& store,
                                                                   std::string_view backend, std::string_view run_key) {
  const auto median = store::median_recent_duration(store, backend_run_key(run_key, backend));
  if (!median) return std::nullopt;
  return std::pair{std::string(backend), *median};
}

bool has_disk_samples(const seam::TenantStore& store, std::string_view run_key, std::string_view name) {
  return store::read_disk_samples(store, run_key) || store::read_disk_samples(store, name);
}

bool has_memory_samples(const seam::TenantStore& store, std::string_view run_key, std::string_view name) {
  return store::read_memory_samples(store, run_key) || store::read_memory_samples(store, name);
}

bool name_not_listed(const exec::ComputeBackend& backend, const std::vector<std::string>& names) {
  return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return backend.profile().name == n; });
}

// Other compute returns before the record look-up, so only own-compute names need an entry; a
// missing one makes `at` throw.
bool fair_grant_filter(const exec::ComputeBackend& backend, const BackendsInForce& records, const exec::FairKey& book,
                       std::vector<std::string>& granted) {
  const std::string name = backend.profile().name;
  if (!is_own_compute_name(name)) return true;
  if (exec::fair_share_grant(book, backend, records.at(name).backend, 1, true)) return true;
  granted.push_back(name);
  return false;
}

bool fair_grant_judge(const exec::ComputeBackend& backend, const BackendsInForce& records,
                      const std::optional<exec::FairKey>& book, uint32_t n) {
  const std::string name = backend.profile().name;
  if (!is_own_compute_name(name) || !book) return true;
  // The test on n keeps the unsigned subtraction from wrapping at 0, and the outer max asks for at
  // least one creation: n = 5 asks for 4, while 1 and 0 both ask for 1.
  return exec::fair_share_grant(*book, backend, records.at(name).backend, std::max<uint32_t>(n > 0 ? n - 1 : 0, 1),
                                false)
      .has_value();
}

}  // namespace halvorix::daemon
