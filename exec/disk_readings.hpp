#pragma once
// The disks of the machines that run checks: reading back what the footprint
// and prune scripts print (kibibyte figures on lines "{word} {kib}"), the
// process-wide book of what pruning freed on each machine, the measuring of
// a machine's footprint (in the foreground, or on a thread of its own, one
// per machine at a time), and the books the prune reads beside the run
// tables (default work dir sizes, runs expected per repo).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

struct DiskFootprint {
  std::string machine;
  std::optional<std::string> note;
  uint64_t other = 0;
  uint64_t builds = 0;
  uint64_t deps = 0;
  uint64_t tools = 0;
  uint64_t avail = 0;
  uint64_t total = 0;
  // Filled by the measuring step: the disk cap, the largest single entry,
  // the largest recorded need of a run, and what pruning freed.
  uint64_t cap = 0;
  uint64_t largest = 0;
  uint64_t job_size = 0;
  uint64_t freed = 0;
  uint64_t prunes = 0;
  std::optional<std::string> last_pruned;
  // When the reading was taken (unix seconds).
  uint64_t at = 0;
};

// A number of kibibytes as the scripts write it: digits after an optional
// "+", within 64 bits.
std::optional<uint64_t> read_kib(std::string_view text);
// Kibibytes as bytes, at most the largest 64-bit number.
uint64_t kib_bytes(uint64_t kib);
// Bytes for people: "{} MB" (rounded up) below 10^9, else "{:.1} GB".
std::string disk_size_text(uint64_t bytes);

// None when the output holds no readable "disk {total} {avail}" line.
std::optional<DiskFootprint> parse_disk_footprint(std::string_view machine, std::string_view output);

// The freed book: machine → what pruning freed there.
struct FreedLine {
  uint64_t freed = 0;
  uint64_t prunes = 0;
  std::optional<std::string> last;
};
void note_freed(std::string_view machine, std::string_view entry, uint64_t bytes);
// Books each "pruned {entry}" line with the "freed {kib}" line after it.
void note_prune_output(std::string_view machine, std::string_view output);
// The bytes the "freed {kib}" lines of an output add up to.
uint64_t freed_in_output(std::string_view output);
std::optional<FreedLine> freed_line(std::string_view machine);

// The number of the first "free {kib}" line that reads.
std::optional<uint64_t> free_reading(std::string_view output);

// The default size of a work dir on a machine (by machine key), in bytes; 0
// when none was recorded.
uint64_t default_work_dir_bytes(std::string_view machine_key);
void record_default_work_dir_bytes(std::string_view machine_key, uint64_t bytes);
// The latest measured size of a run's work dir on the machine: the size the
// machine's work dirs are taken to need when a run records none.
void machine_footprint_record(std::string_view machine_key, uint64_t bytes);

// How many runs each "{tenant}/{repo}" expects on the machines, as the job
// queue keeps it; the prune reads a copy.
std::map<std::string, uint32_t> expected_runs_by_repo();
void set_expected_runs(std::string_view tenant_repo, uint32_t count);

// The disk cap of an entry (its `disk_gb` x 10^9 bytes, rounded; 0: no
// cap), in bytes and in kibibytes rounded up.
uint64_t disk_cap_bytes(const config::Backend& entry);
uint64_t disk_cap_kib(const config::Backend& entry);

// The footprint script: how much of the machine's disk its work dir takes.
std::string disk_footprint_script(const MachineBackend& machine);
// Runs it on the machine; no readable disk line is the error
// "{name}: no disk reading: {output}".
Result<DiskFootprint> measure_disk_footprint(const MachineBackend& machine);
// The footprint with the cap, the largest recorded need and the freed book's line.
DiskFootprint footprint_figures(const MachineBackend& machine, DiskFootprint fp);
// The machine's footprint and that of each other tenant's room on it, each
// with its figures; the last of each machine key is kept.
Result<std::vector<DiskFootprint>> machine_disk_footprints(const MachineBackend& machine);
std::optional<DiskFootprint> last_disk_footprint(const MachineBackend& machine);
// Starts one measurement of a local or ssh machine on a thread of its own,
// unless one of that machine runs already; false when none was started.
bool start_disk_footprint(std::string_view name, const config::Backend& entry);

}  // namespace halvorix::exec
