/*
 * Checks how a job's processor time, memory and process count are measured, from single samples up
 * to the finished reading. The first tests write small proc and cgroup trees with known numbers
 * and pass explicit time points to the meter, so the results can be worked out by hand and need no
 * waiting. The path is the same in each of them: a sample of the process group feeds the meter's
 * ticks, and finishing the meter turns those into a reading, with cgroup counters added where they
 * can be read. Later tests parse the result line that a wrapped script prints into its output,
 * then run real processes and real bash scripts.
 */
#include "exec/job_meter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bound/child_process.hpp"
#include "exec/run_sampler.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

// POSIX has the program declare this itself; the spawn below passes it on, so that sh gets the
// test's own environment.
extern char** environ;

namespace halvorix::exec::job_meter_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces whatever the file held. The stream is a temporary that closes at the end of its
// statement, so the text is on disk before the next sample reads it.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A proc tree of our own: process 100 leads group 100 with 101 in it; 200 is
// another group's; 102's stat is cut short.
struct FakeProc {
  // Declared before root, which is initialised from it; members are built in the order of
  // declaration.
  testing::TempDir dir{"halvorix-proc"};
  fs::path root = dir.path();
  FakeProc() {
    // In clock ticks, 100 to the second: 150 + 50 + 10 + 5 = 215, or 2.15 s, with the time of
    // waited-for children included.
    set_times(150, 50, 10, 5);
    put(root / "100/status", "Name:\tsh\nVmSize:\t 9000 kB\nVmRSS:\t    1000 kB\n");
    // The name holds a closing parenthesis of its own, so the fields can only be found by counting
    // from the last one. This process adds 100 ticks, and having no status file it adds no memory
    // but still counts as a process.
    put(root / "101/stat", "101 (my) worker) R 100 100 100 0 -1 0 0 0 0 0 100 0 0 0 20 0 1 0\n");
    put(root / "102/stat", "102 (cut) S 1 100 100 0\n");
    put(root / "200/stat", "200 (other) S 1 200 200 0 -1 0 0 0 0 0 900 900 0 0 20 0 1 0\n");
    put(root / "200/status", "VmRSS:\t 5000 kB\n");
    // Carries group 100 but sits in a directory that is not a pid; if it were counted, the process
    // total would be 3 instead of 2.
    put(root / "self/stat", "1 (x) S 1 100 100 0 -1 0 0 0 0 0 1 1 1 1 20 0 1 0\n");
  }
  void set_times(int utime, int stime, int cutime, int cstime, int extra = 0) const {
    put(root / "100/stat", fmt::format("100 (sh) S 1 100 100 0 -1 4194560 0 0 0 0 {} {} {} {} 20 0 1 0 {}\n", utime,
                                       stime, cutime, cstime, extra));
  }
};

TEST(JobMeter, SamplesTheProcessGroup) {
  FakeProc proc;
  auto sample = sample_process_group(proc.root.string(), 100);
  ASSERT_TRUE(sample);
  // 215 ticks of process 100 plus 100 ticks of process 101 make 3.15 s. The 1800 ticks of process
  // 200 belong to another group and stay out.
  EXPECT_DOUBLE_EQ(sample->cpu_secs, 2.15 + 1.0);
  EXPECT_EQ(sample->memory, 1000u * 1024);
  EXPECT_EQ(sample->procs, 2u);
  // No member found gives no sample at all, rather than one full of zeros; an absent proc root
  // further down does the same.
  EXPECT_EQ(sample_process_group(proc.root.string(), 300), std::nullopt);
  // A group of its own inside the session that 100 leads counts with it.
  put(proc.root / "103/stat", "103 (job) S 100 103 100 0 -1 0 0 0 0 0 200 0 0 0 20 0 1 0\n");
  sample = sample_process_group(proc.root.string(), 100);
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->cpu_secs, 2.15 + 1.0 + 2.0);
  EXPECT_EQ(sample->procs, 3u);
  EXPECT_EQ(sample_process_group((proc.root / "absent").string(), 100), std::nullopt);
}

// The clock is only the time point handed to each tick, so intervals are exact. A tick less than
// two seconds after the last sample does nothing, and the processor total keeps its highest value
// when members of the group exit.
TEST(JobMeter, TicksAtMostEveryTwoSecondsAndNeverGoBack) {
  FakeProc proc;
  const JobMeterClock::time_point t0{};
  MeterState meter = new_meter(100, std::nullopt, t0);
  // Set before the first tick, so that every sample comes from the fake tree.
  meter.proc_root = proc.root.string();
  meter_tick(meter, t0);
  EXPECT_EQ(meter.count, 1u);
  proc.set_times(350, 50, 10, 5);  // two more seconds of processor time
  meter_tick(meter, t0 + 1s);
  EXPECT_EQ(meter.count, 1u);
  meter_tick(meter, t0 + 2s);
  EXPECT_EQ(meter.count, 2u);
  // The total rose from 3.15 to 5.15 s over the 2 s between samples, which is 1.0 processor. The
  // skipped tick at 1 s did not shorten that interval.
  EXPECT_DOUBLE_EQ(*meter.peak, 1.0);
  // The sum falls to 20 + 100 ticks, or 1.20 s. cpu_max has to stay at 5.15, and the drop must not
  // disturb the peak.
  proc.set_times(10, 10, 0, 0);  // a process of the group ended
  meter_tick(meter, t0 + 4s);
  EXPECT_EQ(meter.count, 3u);
  EXPECT_DOUBLE_EQ(meter.cpu_max, 5.15);
  EXPECT_DOUBLE_EQ(*meter.peak, 1.0);

  // Finishing takes no further sample here: the count stays 3, while the wall time runs to the
  // finish at 5 s and is what the average divides by.
  auto reading = finish_meter(std::move(meter), t0 + 5s);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->how, "proc");
  EXPECT_EQ(reading->samples, 3u);
  EXPECT_EQ(reading->wall_secs, 5.0);
  EXPECT_DOUBLE_EQ(*reading->cpu_secs, 5.15);
  EXPECT_DOUBLE_EQ(*reading->cpu_avg, 5.15 / 5);
  EXPECT_DOUBLE_EQ(*reading->cpu_peak, 1.0);
  EXPECT_EQ(reading->rss_peak, 1024000u);
  EXPECT_EQ(reading->rss_mean, 1024000u);
  EXPECT_EQ(reading->procs_peak, 2u);
  // The split into user and system time comes from cgroup counters, so a reading made from proc
  // samples leaves it unset.
  EXPECT_EQ(reading->user_secs, std::nullopt);
}

TEST(JobMeter, ShortJobsAndMissingSources) {
  FakeProc proc;
  const JobMeterClock::time_point t0{};
  // One sample: no peak.
  MeterState once = new_meter(100, std::nullopt, t0);
  once.proc_root = proc.root.string();
  meter_tick(once, t0);
  auto short_job = finish_meter(std::move(once), t0 + 1s);
  ASSERT_TRUE(short_job);
  EXPECT_EQ(short_job->samples, 1u);
  EXPECT_EQ(short_job->cpu_peak, std::nullopt);

  // Nothing found and no cgroup: no reading.
  MeterState gone = new_meter(300, std::nullopt, t0);
  gone.proc_root = proc.root.string();
  meter_tick(gone, t0);
  EXPECT_EQ(finish_meter(std::move(gone), t0 + 1s), std::nullopt);

  // A cgroup whose cpu.stat vanished: the samples stand; without them, none.
  const std::string cgroup = (proc.dir.path() / "no-cgroup").string();
  // how follows from the meter having been given a cgroup path, even though the numbers here come
  // from the proc samples: 3.15 s over 2 s of wall time.
  MeterState sampled = new_meter(100, cgroup, t0);
  sampled.proc_root = proc.root.string();
  meter_tick(sampled, t0);
  auto kept = finish_meter(std::move(sampled), t0 + 2s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->how, "cgroup");
  EXPECT_DOUBLE_EQ(*kept->cpu_secs, 3.15);
  EXPECT_DOUBLE_EQ(*kept->cpu_avg, 3.15 / 2);
  MeterState empty = new_meter(300, cgroup, t0);
  empty.proc_root = proc.root.string();
  EXPECT_EQ(finish_meter(std::move(empty), t0 + 2s), std::nullopt);
}

// Each file mixes usable values with ones that must be passed over. A value that cannot be parsed
// leaves its field unset or adds nothing to a sum; it does not spoil the rest of the reading.
TEST(JobMeter, CgroupCountersFillTheReading) {
  FakeProc proc;
  const fs::path cg = proc.dir.path() / "job.scope";
  put(cg / "cpu.stat", "usage_usec 9000000\nuser_usec 6000000\nsystem_usec +3000000\nthrottled_usec 250000\n");
  // Pressure is the total of the "some" line in microseconds, so 1500000 gives 1.5 s and the 9 of
  // the "full" line is ignored. The memory file has no "some" line and the io total is no number,
  // so both of those stay unset.
  put(cg / "cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\nfull avg10=0 total=9\n");
  put(cg / "memory.pressure", "full avg10=0.00 total=7\n");
  put(cg / "io.pressure", "some avg10=0.00 total=x\n");
  put(cg / "memory.peak", "5000000\n");
  put(cg / "memory.events", "low 0\nhigh 2\nmax 1\noom 1\noom_kill 1\n");
  // Bytes are summed over the devices: 100 + 5 read. The second wbytes is unreadable and is left
  // out, which keeps 200 written.
  put(cg / "io.stat", "8:0 rbytes=100 wbytes=200 rios=1\n8:16 rbytes=5 wbytes=x dbytes=0\n");

  const JobMeterClock::time_point t0{};
  MeterState meter = new_meter(100, cg.string(), t0);
  meter.proc_root = proc.root.string();
  meter_tick(meter, t0);
  EXPECT_DOUBLE_EQ(meter.cpu_max, 9.0);  // the cgroup's time, not the group's
  auto reading = finish_meter(std::move(meter), t0 + 3s);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->how, "cgroup");
  EXPECT_EQ(reading->cpu_secs, 9.0);
  EXPECT_EQ(reading->user_secs, 6.0);
  EXPECT_EQ(reading->system_secs, 3.0);
  EXPECT_EQ(reading->cpu_avg, 3.0);
  EXPECT_EQ(reading->throttled_secs, 0.25);
  EXPECT_EQ(reading->cpu_pressure, 1.5);
  EXPECT_EQ(reading->memory_pressure, std::nullopt);
  EXPECT_EQ(reading->io_pressure, std::nullopt);
  // The kernel's own peak takes precedence over the 1024000 bytes seen in the proc sample.
  EXPECT_EQ(reading->rss_peak, 5000000u);
  EXPECT_EQ(reading->memory_high, 2u);
  EXPECT_EQ(reading->memory_max, 1u);
  EXPECT_EQ(reading->oom_kill, 1u);
  EXPECT_EQ(reading->read_bytes, 105u);
  EXPECT_EQ(reading->write_bytes, 200u);

  // Unreadable cpu.stat: nothing is added.
  JobReading untouched;
  EXPECT_FALSE(read_cgroup_final((proc.dir.path() / "absent").string(), untouched));
  EXPECT_EQ(untouched, JobReading{});
}

// read_res_line changes both its arguments: it cuts the result line out of the output and fills
// the reading from it. Each case gives both before and after.
TEST(JobMeter, InJobLine) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<JobReading> reading;  // the meter's, before the line
    std::string want_output;
    std::optional<JobReading> want;
  };
  JobReading metered;
  metered.how = "proc";
  metered.cpu_secs = 4.0;
  metered.wall_secs = 9;
  // What the meter measured stays as it was, so cpu_secs keeps 4.0 against the line's 99
  // microseconds and how stays "proc". Only fields the meter left unset are taken from the line.
  JobReading merged = metered;
  merged.vcpus = 8;
  merged.memory_total = 1024;
  merged.oom_kill = 0;

  JobReading sampled;
  sampled.how = "cgroup";
  sampled.wall_secs = 2.0;
  sampled.cpu_secs = 1.0;
  // Not in the line but derived from it: 1000000 of 2000000 microseconds. The peak arrives in
  // thousandths of a processor, so 750 reads as 0.75.
  sampled.cpu_avg = 0.5;
  sampled.cpu_peak = 0.75;
  sampled.samples = 2;
  // A zero here is a real answer and is kept, whereas rss_peak=0 and the empty memory_total in the
  // same line leave their fields unset.
  sampled.oom_kill = 0;
  sampled.vcpus = 4;

  JobReading outside;
  outside.how = "outside";
  outside.vcpus = 8;
  outside.memory_total = 1024;

  const std::vector<Case> cases = {
      {"no line", "a\nb\n", std::nullopt, "a\nb\n", std::nullopt},
      {"sampler line",
       "out\nhalvorix-res: how=cgroup wall_usec=2000000 cpu_usec=1000000 peak_mcpu=750 rss_peak=0 samples=2 "
       "oom_kill=0 vcpus=4 memory_total=\nend\n",
       std::nullopt, "out\nend\n", sampled},
      {"only the last line is taken",
       "halvorix-res: how=proc vcpus=1\nmid\nhalvorix-res: how=outside vcpus=8 memory_total=1024", std::nullopt,
       "halvorix-res: how=proc vcpus=1\nmid\n", outside},
      {"no how: removed and ignored", "x\nhalvorix-res: cpu_usec=5\n", std::nullopt, "x\n", std::nullopt},
      {"the meter's values win", "halvorix-res: how=outside vcpus=8 memory_total=1024 cpu_usec=99 oom_kill=0\n",
       metered, "", merged},
  };
  for (const auto& c : cases) {
    // Copies, because the call edits both in place and the cases are const.
    std::string output = c.output;
    std::optional<JobReading> reading = c.reading;
    read_res_line(output, reading);
    EXPECT_EQ(output, c.want_output) << c.what;
    EXPECT_EQ(reading, c.want) << c.what;
  }
}

// A real process group on this machine, sampled from the real /proc.
TEST(JobMeter, MetersARealProcessGroup) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group numbered by its own pid, so pid also serves as the
  // group id for sampling and for the kill.
  posix_spawnattr_setpgroup(&attr, 0);
  // The loop uses some processor time, and the final wait keeps the shell in the group for as long
  // as the sleep runs.
  const char* argv[] = {"sh", "-c", "sleep 5 & i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; wait", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);

  auto meter = start_job_meter(pid, std::nullopt);
  // Sampled once the group holds both its processes.
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto s = sample_process_group("/proc", pid);
        return s && s->procs == 2;
      },
      std::chrono::milliseconds(60000)));
  // The finished reading must show one sample with two processes, so this tick has to come after
  // the wait above.
  meter->tick();
  auto sample = sample_process_group("/proc", pid);
  ::kill(-pid, SIGKILL);
  // The whole group is killed before the asserts, so a failing one leaves nothing running. Only
  // the shell is reaped here, since the sleep is not this process's child.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->procs, 2u);
  EXPECT_GT(sample->memory, 0u);
  auto reading = meter->finish();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->how, "proc");
  EXPECT_EQ(reading->samples, 1u);
  EXPECT_EQ(reading->procs_peak, 2u);
  EXPECT_GT(*reading->rss_peak, 0u);
}

// The remote jobs' sampler run for real: it keeps the job's status and its
// line reads back as the job's reading.
TEST(JobMeter, SamplerLineReadsBack) {
  const std::string script = wrap_with_sampler("echo 'it'\\''s'\nsh -c 'exit 3'\n\n\n");
  // The body's trailing blank lines shrink to one newline. Its commands run with descriptor 9
  // closed, and the status is saved straight after the body, before another command can overwrite
  // it.
  EXPECT_NE(script.find("sh -c 'exit 3'\n} 9>&-\n__hvx_rc=$?\n"), std::string::npos);
  bound::Command bash("bash", {"-c", script});
  auto ran = bound::run_bounded_no_input(bash, std::chrono::seconds(30));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->code(), 3);
  std::string output = ran->out;
  std::optional<JobReading> reading;
  read_res_line(output, reading);
  EXPECT_EQ(output, "it's\n");
  ASSERT_TRUE(reading) << ran->out;
  EXPECT_TRUE(reading->how == "proc" || reading->how == "cgroup") << reading->how;
  // The first and the one taken at the end; a slow machine may add a tick
  // of the 2 s sampler between them.
  EXPECT_GE(reading->samples, 2u);
  EXPECT_GT(reading->vcpus.value_or(0), 0u);
  EXPECT_GT(reading->memory_total.value_or(0), 0u);
  EXPECT_TRUE(reading->cpu_secs.has_value());
}

// The sampler stops when the run's shell is done with it, not when what the
// body left behind ends: a background process of the body does not keep the
// run (nor the sampler) going.
TEST(JobMeter, SamplerStopsWithTheRunNotWithItsLeftovers) {
  testing::TempDir dir{"halvorix-sampler"};
  const std::string pid_file = (dir.path() / "pid").string();
  const std::string script =
      wrap_with_sampler("sleep 30 >/dev/null 2>&1 </dev/null &\necho $! > '" + pid_file + "'\nexit 6\n");
  bound::Command bash("bash", {"-c", script});
  const auto started = std::chrono::steady_clock::now();
  auto ran = bound::run_bounded_no_input(bash, 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  std::ifstream in(pid_file);
  pid_t left = 0;
  // Done before the asserts so that a failure leaves no sleep behind. The check for a positive pid
  // matters because kill treats 0 and negative numbers as process groups.
  if (in >> left && left > 0) ::kill(left, SIGKILL);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->code(), 6);
  // Well under the 30 s of the sleep, so a run that waited for it would fail here.
  EXPECT_LT(took, 20s);
  std::string output = ran->out;
  std::optional<JobReading> reading;
  read_res_line(output, reading);
  EXPECT_TRUE(reading) << ran->out;
}

}  // namespace halvorix::exec::job_meter_test
