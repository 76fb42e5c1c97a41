#pragma once
// Disk pruning on a machine: before a job takes its work dir, the work dir's
// file system must hold what the job and every other run there still lack.
// When it does not, old builds, whole work dirs no job holds and caches are
// removed, oldest first, in this tenant's room and then in the other
// tenants' rooms, until it does; the work dir is also kept under the
// backend's disk cap. Everything is measured and removed by short scripts
// run on the machine as the room's user; the daemon decides from their
// output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// One thing the listing names: a build output dir, a cache or tool dir, or
// a whole work dir (`path` == `dir`).
enum class PruneKind : uint8_t { build = 0, cache = 1, dir = 2 };
struct PruneCandidate {
  PruneKind kind = PruneKind::dir;
  uint64_t newest = 0;
  std::string dir;
  std::string path;
};
struct PruneListing {
  std::vector<PruneCandidate> candidates;
  size_t dropped = 0;
  std::optional<uint64_t> free_kib;
};
// Lines "{kind}\t{seconds}\t{D}\t{P}" whose paths lie under `prefix`
// ("{W}/"); a build path is D/target or lies under D/.git/halvorix-targets/.
PruneListing parse_prune_listing(std::string_view output, std::string_view prefix);

// "; pruned {count} ({size} freed): {names}", the prefix cut from each
// name; empty when nothing was removed.
std::string prune_summary(const std::vector<std::pair<std::string, uint64_t>>& removals, std::string_view prefix);

// The opening lines of every prune script.
std::string prune_head(const MachineBackend& machine);
// The bytes a work dir on the machine needs: its run's recorded need, else
// the machine's default work dir size, else 0.
uint64_t work_dir_want(const MachineBackend& machine, std::string_view dir);

// Makes room for the job whose work dir is `keep` (empty: no job's own
// dir): nothing when there is room, else the shortage text; an error when
// the machine cannot be measured.
Result<std::optional<std::string>> prune_machine_disk(const MachineBackend& machine, std::string_view keep);

}  // namespace halvorix::exec
