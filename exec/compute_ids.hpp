#pragma once
// Stable ids of the install's own compute. Every install backend gets an id
// "halvorix-<n>" the first time a set of install backends is seen and keeps it
// for good; tenants see and record the install's compute only under these
// ids, so renaming, resizing or reordering the install's backends never moves
// what a tenant learned from one machine to another. The ids live in
// `compute-ids.json` in the home; entries are never changed or removed.
//
// Each id also keeps the size-class name ("halvorix-large", "halvorix-large-1")
// its backend had when it got the id, under which tenants once recorded it;
// forget_size_class_records clears a tenant's records kept under those names.
//
// Callers: the offers listing and summary of the install's compute, the
// change notes of the install backends file, the backend setup, the tenant's
// view of offered compute and the fair-share view.

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/checked_lock.hpp"
#include "config/backend.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

struct Ids {
  std::map<std::string, std::string> ids;  // backend name -> "halvorix-<n>"
  std::map<std::string, std::string> was;  // backend name -> its size-class name then
  friend bool operator==(const Ids&, const Ids&) = default;
};

inline constexpr std::string_view kComputeIdsFile = "compute-ids.json";

// The process-wide lock of the compute files (`compute-ids.json` and the
// compute switch's `compute.json`), held across a whole read-change-write.
inline constexpr bound::LockLevel kComputeFilesLockLevel = 1800;
bound::CheckedMutex& compute_files_lock();

// The size-class names of a set of backends: in name order, the first of each
// size "halvorix-<size>", the next "halvorix-<size>-1", and so on.
std::map<std::string, std::string> size_class_names(const std::map<std::string, config::Backend>& backends);

// The ids in the file; a missing file holds none.
Result<Ids> read_compute_ids(const fs::path& path);
// The ids with one given to every backend that has none. Writes nothing.
Ids give_compute_ids(Ids ids, const std::map<std::string, config::Backend>& backends);
// Reads the home's ids, gives the backends that have none theirs, writes the
// file when anything changed, and gives the result.
Result<Ids> assign_compute_ids(const fs::path& home, const std::map<std::string, config::Backend>& backends);

// The one-time clean-up of a tenant's records kept under size-class names;
// the keys removed, in the order removed.
Result<std::vector<std::string>> forget_size_class_records(const seam::TenantStore& store);

}  // namespace halvorix::exec

template <>
struct halvorix::base::Shape<halvorix::exec::Ids> {
  using T = halvorix::exec::Ids;
  static constexpr std::string_view name = "Ids";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("ids", &T::ids), key("was", &T::was)};
};
