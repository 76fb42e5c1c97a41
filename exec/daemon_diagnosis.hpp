#pragma once
// What the daemon itself uses on this machine and what holds it up: the run
// and wait times of all its threads from the kernel's scheduler statistics
// (a smoothed count of the CPUs it keeps busy), its peak resident memory,
// the refusal of a check that would not fit beside it and the checks that
// run, and the sentence that says whether a slow daemon is blocked on CPU,
// on I/O or on neither.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::exec {

struct DaemonCpu {
  std::optional<double> smoothed_cpus;
  uint64_t previous_run_ns = 0;
  uint64_t previous_wait_ns = 0;
  std::optional<std::chrono::steady_clock::time_point> previous_at;
  double window_run_secs = 0;
  double window_wait_secs = 0;
  double window_secs = 0;
};

struct DaemonFootprint {
  double machine_cpus = 0;
  uint64_t machine_memory = 0;  // bytes; 0 when unknown
  double daemon_cpus = 0;
  uint64_t daemon_memory = 0;  // peak resident bytes; 0 when unknown
};

// One thread's run and wait nanoseconds from its `schedstat` text.
std::optional<std::pair<uint64_t, uint64_t>> read_schedstat(std::string_view text);
// The peak resident bytes of a `status` text's first "VmHWM:" line; 0 without.
uint64_t vmhwm_bytes(std::string_view status);

// Folds one sample (the sums over the threads, or none when no thread read)
// taken at `now` into `cpu`; a sample less than a second after the previous
// one changes nothing.
void fold_daemon_sample(DaemonCpu& cpu, std::optional<std::pair<uint64_t, uint64_t>> sums,
                        std::chrono::steady_clock::time_point now);
// Samples this process's threads into the process-wide record.
void sample_daemon_cpu();
// A copy of the process-wide record.
DaemonCpu daemon_cpu();

// This machine and this daemon, sampled now; `cpus` is the load meter's.
DaemonFootprint daemon_footprint(uint32_t cpus);

// The refusal of a check that would not fit beside the daemon and the
// running checks (each their expected CPUs and memory bytes), or none.
std::optional<std::string> room_short_note(uint64_t machine_memory, uint64_t daemon_memory,
                                           const std::vector<std::pair<double, uint64_t>>& running,
                                           uint64_t need_memory, double machine_cpus, double daemon_cpus,
                                           double need_cpus);

// What the daemon is blocked on, from the latest window and the machine's
// I/O pressure.
std::string blocked_on_note(double run_secs, double wait_secs, double window_secs, std::optional<double> io_pressure);
std::string blocked_on_report();

}  // namespace halvorix::exec
