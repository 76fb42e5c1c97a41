#pragma once
// What a check job used: processor time with its average and peak, memory
// peak and mean, process count, OOM kills, memory-limit events, pressure
// stalls, throttling, disk traffic and the size of the machine it ran on.
//
// Two sources fill one JobReading. The meter samples the job's process group
// from /proc while it runs (at most every 2 s) and reads its own cgroup's
// files when it has one. The in-job line ("halvorix-res: ...") is printed by
// the job's script: a sampler inside a remote job's script, or a local job's
// closing lines with the machine's size only; it is taken out of the log and
// fills what the meter could not measure.
//
// The check runner's pump makes the meter when the job starts, ticks it as it
// wakes, finishes it when the job has ended, then calls read_res_line.
// Nothing here fails: what cannot be read is left unmeasured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "exec/job_reading.hpp"

namespace halvorix::exec {

using JobMeterClock = std::chrono::steady_clock;

struct MeterState {
  JobMeterClock::time_point started;
  JobMeterClock::time_point next_due;
  std::optional<std::string> cgroup;
  int32_t pgid = 0;
  std::string proc_root = "/proc";
  std::optional<JobMeterClock::time_point> last_at;
  double last_cpu = 0;
  std::optional<double> peak;
  uint64_t count = 0;
  unsigned __int128 rss_sum = 0;
  double cpu_max = 0;
  uint64_t rss_max = 0;
  uint64_t procs_max = 0;
};

MeterState new_meter(int32_t pgid, std::optional<std::string> cgroup,
                     JobMeterClock::time_point now = JobMeterClock::now());
// Takes at most one sample: nothing before `next_due`, then one every 2 s.
void meter_tick(MeterState& meter, JobMeterClock::time_point now = JobMeterClock::now());
// The job's reading, or nothing when nothing could be measured.
std::optional<JobReading> finish_meter(MeterState meter, JobMeterClock::time_point now = JobMeterClock::now());
// Adds the cgroup's final counters; false when its "cpu.stat" does not read.
bool read_cgroup_final(const std::string& cgroup, JobReading& reading);

struct GroupSample {
  double cpu_secs = 0;
  uint64_t memory = 0;
  uint64_t procs = 0;
  friend bool operator==(const GroupSample&, const GroupSample&) = default;
};
// The processes of the group under the proc root, and of the session its
// leader leads (a job wrapper's job runs in a group of its own inside it);
// nothing when none is found.
std::optional<GroupSample> sample_process_group(const std::string& proc_root, int32_t pgid);

// Finds the last in-job line, removes it from the output and merges it into
// the reading (the meter's values win).
void read_res_line(std::string& output, std::optional<JobReading>& reading);
// The text after "halvorix-res: "; nothing without a `how` pair.
std::optional<JobReading> parse_res_line(std::string_view text);

// The meter of a running job as the run road holds it.
std::unique_ptr<RunMeter> start_job_meter(int32_t pgid, std::optional<std::string> cgroup);

}  // namespace halvorix::exec
