#pragma once
// This machine's load as /proc shows it: the ten-second CPU and memory
// pressure, the one-minute load, available and total memory and the CPUs
// this process may use. The grant controller steers by it; the check runner
// asks it before it starts a check. Nothing here keeps state or fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

struct MachineLoadSample {
  std::optional<double> cpu_pressure;     // percent of the last 10 s some task waited for a CPU
  std::optional<double> memory_pressure;  // ... stalled on memory or swap
  double load1 = 0;
  uint64_t mem_available = 0;  // bytes; 0 when unknown
  uint64_t mem_total = 0;
  uint32_t cpus = 1;
  friend bool operator==(const MachineLoadSample&, const MachineLoadSample&) = default;
};

// One sample, or none when the root's "loadavg" does not read as a number.
std::optional<MachineLoadSample> sample_machine_load(const std::string& proc_root = "/proc");
// The avg10 figure of a pressure file's "some" line.
std::optional<double> read_pressure_avg10(std::string_view text);
// The bytes of a meminfo line ("MemAvailable:" and its value in kB).
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key);
// "short of memory: {:.1} GB available, the check needs {:.1} GB", or none.
std::optional<std::string> memory_short_note(const MachineLoadSample& sample, uint64_t need);

// Why the machine is too busy for a check that measures time: more load over
// the last minute than it has CPUs ("its load is {:.1} on {} CPUs"), CPU
// pressure above 10 % ("CPU pressure {:.0}%") or less than a tenth of its
// memory available ("{:.1} GB of its {:.1} GB of memory available"), the
// first that holds; none when it is quiet.
std::optional<std::string> busy_reason(const MachineLoadSample& sample);
// Whether the machine is quiet enough for a check that measures time; a
// machine whose load does not read says nothing against it.
bool host_is_quiet(const std::optional<MachineLoadSample>& sample);

}  // namespace halvorix::exec
