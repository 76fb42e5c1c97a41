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
#include <map>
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
  uint64_t newest = 0;  // 0 when the listing's time does not read
  std::string dir;
  std::string path;
};
struct PruneListing {
  std::optional<uint64_t> free;  // KiB, from the last "free" line that reads
  std::vector<PruneCandidate> candidates;
  size_t dropped = 0;  // lines of a candidate kind that are not of its shape
};
// The listing script's output, read strictly: a check names the dirs of its
// own checkout, so only lines of exactly the shapes the script writes are
// taken. `root` is the machine's work root followed by "/". Lines
// "{kind}\t{newest}\t{dir}\t{path}": a build is {dir}/target or
// {dir}/.git/halvorix-targets/{name}; a cache is {root}.cache/build/... or
// {root}.tools/... with path == dir; a whole dir is one or two plain parts
// below root with path == dir. "free {kib}" gives the free space.
PruneListing read_prune_listing(std::string_view output, std::string_view root);
// The number of the first "free {kib}" line that reads.
std::optional<uint64_t> read_free_kib(std::string_view output);

// "; pruned {count} ({size} freed): {paths}", each path shown below `root`;
// empty when nothing was removed.
std::string pruned_summary(std::string_view root, const std::vector<std::pair<std::string, uint64_t>>& pruned);

// The running jobs of every tenant by job key ("{tenant}/{key}" to a count
// above zero), kept so that a prune keeps their builds. One table a process.
void publish_running_jobs(std::string_view tenant, const std::map<std::string, uint32_t>& counts);
std::map<std::string, uint32_t> running_jobs();

// The largest work dir measured on each machine ("{name}|{host}|{user}"),
// in bytes; the peaks only grow. One table a process.
void note_dir_peak(std::string_view key, uint64_t bytes);
uint64_t dir_peak(std::string_view key);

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
