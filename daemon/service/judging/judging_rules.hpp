#pragma once
// The small rules the judge, regeneration and the API's views of checks
// hand to their list operations: which backends a judging may still use
// (names they list, names a record switches off, a fair-share grant on the
// install's own compute), and what the store keeps of a check per backend
// (recorded durations, disk and memory samples). Each is one predicate or
// mapper; the list operation around it is the caller's.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/jobs/backends.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "exec/runner_steps.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The store holds durations under "{run key}--on--{backend}".
bool has_durations_on(const seam::TenantStore& store, std::string_view backend, std::string_view run_key);
// (backend, the median of its last 20 recorded durations) when any are
// recorded there; the pairs go into a map ordered by backend name.
std::optional<std::pair<std::string, double>> durations_by_backend(const seam::TenantStore& store,
                                                                   std::string_view backend, std::string_view run_key);
// Disk (memory) samples are kept under the check's run key, else under its
// plain name.
bool has_disk_samples(const seam::TenantStore& store, std::string_view run_key, std::string_view name);
bool has_memory_samples(const seam::TenantStore& store, std::string_view run_key, std::string_view name);

// The backend's name (as its profile gives it, asked again for each name)
// equals none of the names.
bool name_not_listed(const exec::ComputeBackend& backend, const std::vector<std::string>& names);

// Some key's names are not all switched off by the configuration (a
// name-keyed map of entries with an off flag).
template <class Entry, class Cmp>
bool has_usable_group(const std::map<std::string, Entry, Cmp>& configuration,
                      const std::map<std::string, std::vector<std::string>>& groups) {
  return std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
    return !exec::filter_listed_names(configuration, group.second).empty();
  });
}

// Nothing the map lists for the backend stays usable on it: true when it
// lists nothing for it; false when it lists names but there is no record of
// that backend; else whether the record switches every listed name off.
template <class Record>
bool nothing_usable_on(const exec::ComputeBackend& backend, const std::map<std::string, std::vector<std::string>>& listed,
                       const std::map<std::string, Record>& records) {
  const std::string name = backend.profile().name;
  const auto it = listed.find(name);
  if (it == listed.end() || it->second.empty()) return true;
  const auto record = records.find(name);
  if (record == records.end()) return false;
  return exec::filter_listed_names(record->second, it->second).empty();
}

// Regeneration's choice of compute: true for a backend outside the
// install's own compute; on it, a fair-share grant for one creation is
// asked and kept: a grant is appended to `granted` and answers false, none
// answers true. The backend's record must be among `records`.
bool fair_grant_filter(const exec::ComputeBackend& backend, const BackendsInForce& records, const exec::FairKey& book,
                       std::vector<std::string>& granted);
// The judge's choice of compute: true outside the install's own compute or
// without a fair-share book; else a grant is asked for max(n - 1, 1)
// creations and not kept: a grant answers false, none true.
bool fair_grant_judge(const exec::ComputeBackend& backend, const BackendsInForce& records,
                      const std::optional<exec::FairKey>& book, uint32_t n);

}  // namespace halvorix::daemon
