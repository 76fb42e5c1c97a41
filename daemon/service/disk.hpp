#pragma once
// The disks of the machines that run checks as the operator views show them:
// one object per backend from its last reading, the tenant's `disk` list of
// the health answer, and the `mark` texts found under the runs' and tasks'
// folders (which the sweep of leftovers keeps).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exec/disk_readings.hpp"

namespace halvorix::daemon {

struct TenantService;

// A machine backend's last disk measurement; sizes in bytes.
struct DiskReading {
  uint64_t work = 0;
  uint64_t builds = 0;
  uint64_t deps = 0;
  uint64_t tools = 0;
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t budget = 0;  // 0: none
  uint64_t need = 0;
  uint64_t pruned = 0;
  uint64_t prunes = 0;
  uint64_t at = 0;
  std::optional<std::string> last_pruned;
};

// The reading as the machine backends keep their footprints.
DiskReading disk_reading_of(const exec::DiskFootprint& fp);

// Decimal gigabytes with one decimal (halves away from zero).
double disk_gb(uint64_t bytes);

// The view of one backend's disk: every size in GB when a reading exists;
// without one exactly `backend`, `measured` false and `why`.
nlohmann::json disk_use_view(std::string_view backend, const std::optional<DiskReading>& reading);

// The tenant's enabled local and ssh backends in name order, each with its
// last finished reading; each call starts a fresh measurement of each such
// machine in the background (one per machine at a time). Backends that
// cannot be read answer the empty list.
nlohmann::json disk_use_report(TenantService& service);

// Adds the trimmed, non-empty text of every file named `mark` in the folder
// and, while depth is above 0, in its sub-folders (depth less one each
// level). What cannot be listed or read is left out.
void collect_marks(const std::filesystem::path& folder, int depth, std::set<std::string>& marks);

}  // namespace halvorix::daemon
