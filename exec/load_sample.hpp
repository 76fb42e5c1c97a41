#pragma once
// This machine's load as /proc shows it: the ten-second CPU and memory
// pressure, the one-minute load, available and total memory and the CPUs
// this process may use. The grant controller steers by it; the check runner
// asks it before it starts a check. Also the CPU time counters of /proc/stat
// and how busy the CPUs were between two readings, by which move judging
// tells whether a timing check's run says anything. Nothing here keeps state
// or fails.

#include <chrono>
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

// The CPUs a cgroup v2 quota lets this process use: over its cgroup (the
// "0::" line of `self_cgroup`, the text of /proc/self/cgroup) and that
// cgroup's ancestors under `cgroup_root`, the smallest whole number of
// processors of a "cpu.max" quota, at least 1; none when no quota is set.
std::optional<uint32_t> cgroup_cpu_limit(std::string_view self_cgroup, const std::string& cgroup_root);

// The machine's CPU time counters, in the kernel's clock ticks.
struct CpuTimes {
  uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
  uint64_t idle = 0;   // idle + iowait
  uint64_t steal = 0;
  uint32_t cpus = 1;   // the "cpuN" lines, at least 1
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// How busy the CPUs were over an interval.
struct CpuBusy {
  double busy = 0;   // [0, 1]: neither idle, waiting for I/O nor stolen
  double steal = 0;  // [0, 1]: taken by the hypervisor
  uint32_t cpus = 1;
  friend bool operator==(const CpuBusy&, const CpuBusy&) = default;
};

// The counters of the root's "stat", or none when it does not read.
std::optional<CpuTimes> read_cpu_times(const std::string& proc_root = "/proc");
// A /proc/stat text: its first line "cpu " and at least eight numbers, all of
// them numbers; else none.
std::optional<CpuTimes> parse_cpu_times(std::string_view text);
// From the earlier reading to now; none without an earlier reading or when
// no CPU time passed.
std::optional<CpuBusy> cpu_busy_since(const std::optional<CpuTimes>& earlier, const std::string& proc_root = "/proc");
// Reads, sleeps for the interval and reads again.
std::optional<CpuBusy> cpu_busy_over(std::chrono::milliseconds interval, const std::string& proc_root = "/proc");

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
