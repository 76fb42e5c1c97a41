#pragma once
// The disk setup of the install's own compute: this machine's cores and
// memory, each local and ssh backend's filesystem measured, and a disk
// budget proposed for it (what the install can hold there before the disk
// reaches the backend's `disk_pause`, the space others use taken as it is),
// recorded in `setup.json` where the backends file declares none.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon {

// A backend's filesystem as the backend measures it, in bytes.
struct DiskMeasure {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t work = 0;
  uint64_t builds = 0;
  uint64_t deps = 0;
  uint64_t tools = 0;
};

// Bytes as GB with one decimal, rounded down.
double gb_down(uint64_t bytes);
// The budget proposed for a filesystem: the share of its total at which the
// backend pauses work, less what others hold there; never below 0.
uint64_t proposed_disk_bytes(const DiskMeasure& m, uint8_t disk_pause);
// The backend's filesystem: this machine's by its statistics, an ssh
// machine's by `df` and `du` run there.
Result<DiskMeasure> measure_backend_disk(std::string_view name, const config::Backend& backend);

// `disk_setup`: measures, proposes, records and answers
// {backends, machine, recorded}.
Result<nlohmann::json> run_disk_setup(const std::filesystem::path& home, uint64_t now);

}  // namespace halvorix::daemon
