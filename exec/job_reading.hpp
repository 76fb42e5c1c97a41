#pragma once
// What one check job used: the reading that the job meter takes while the
// job runs (its process group from /proc, its cgroup when it has one) and the
// job's own "halvorix-res: " line fills in. Carried as `usage` of a run's
// result; the meter that fills it plugs into the run road through `RunMeter`.

#include <cstdint>
#include <optional>
#include <string>

namespace halvorix::exec {

// Every optional field absent means "not measured".
struct JobReading {
  std::optional<double> cpu_secs;
  std::optional<double> user_secs;
  std::optional<double> system_secs;
  std::optional<double> cpu_avg;
  std::optional<double> cpu_peak;
  std::optional<uint64_t> rss_peak;
  std::optional<uint64_t> rss_mean;
  std::optional<uint64_t> procs_peak;
  std::optional<uint64_t> memory_high;
  std::optional<uint64_t> memory_max;
  std::optional<uint64_t> oom_kill;
  std::optional<double> cpu_pressure;
  std::optional<double> memory_pressure;
  std::optional<double> io_pressure;
  std::optional<double> throttled_secs;
  std::optional<uint64_t> read_bytes;
  std::optional<uint64_t> write_bytes;
  std::optional<uint64_t> memory_total;
  std::optional<uint32_t> vcpus;
  std::string how;  // "cgroup", "proc" or the job line's own word
  double wall_secs = 0;
  uint64_t samples = 0;
  friend bool operator==(const JobReading&, const JobReading&) = default;
};

// A meter of one running job, started once the job's process group exists.
// The run road calls tick() every time it looks at the job (a meter samples
// no more often than it wants to) and finish() once the job has ended.
class RunMeter {
 public:
  virtual ~RunMeter() = default;
  virtual void tick() = 0;
  virtual std::optional<JobReading> finish() = 0;
};

}  // namespace halvorix::exec
