#include "exec/scope_seams.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "exec/cpu_grant.hpp"
#include "exec/job_scope.hpp"
#include "exec/load_sample.hpp"
#include "exec/machine_backend.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::scope_seams_test {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A proc root of our own with the machine's load.
struct FakeLoad {
  testing::TempDir dir{"halvorix-load"};
  explicit FakeLoad(std::string_view memory_pressure = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n") {
    put(dir.path() / "loadavg", "1.25 0.80 0.50 2/300 4242\n");
    put(dir.path() / "meminfo", "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\n");
    put(dir.path() / "pressure/cpu", "some avg10=1.50 avg60=0.10 avg300=0.00 total=100\nfull avg10=9.00 total=1\n");
    put(dir.path() / "pressure/memory", memory_pressure);
  }
  std::string root() const { return dir.path().string(); }
};

TEST(LoadSample, ReadsTheMachine) {
  FakeLoad load("full avg10=3.00 total=1\n");
  auto sample = sample_machine_load(load.root());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->load1, 1.25);
  EXPECT_EQ(sample->cpu_pressure, 1.5);
  EXPECT_EQ(sample->memory_pressure, std::nullopt);  // only a "full" line
  EXPECT_EQ(sample->mem_available, 8192000000ULL);
  EXPECT_EQ(sample->mem_total, 16384000000ULL);
  EXPECT_EQ(sample->cpus, usable_cpus());

  fs::remove_all(load.dir.path() / "pressure");
  fs::remove(load.dir.path() / "meminfo");
  auto bare = sample_machine_load(load.root());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cpu_pressure, std::nullopt);
  EXPECT_EQ(bare->mem_total, 0u);

  put(load.dir.path() / "loadavg", "x 1 2\n");
  EXPECT_EQ(sample_machine_load(load.root()), std::nullopt);

  EXPECT_EQ(meminfo_bytes("MemAvailable:\n", "MemAvailable:"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("MemAvailable: + kB\n", "MemAvailable:"), std::nullopt);
  EXPECT_EQ(read_pressure_avg10("some avg60=1\n"), std::nullopt);
  EXPECT_EQ(read_pressure_avg10("some \nsome avg10=2\n"), std::nullopt);  // the first "some " line decides

  MachineLoadSample s;
  s.mem_available = 1500000000;
  EXPECT_EQ(memory_short_note(s, 4000000000), "short of memory: 1.5 GB available, the check needs 4.0 GB");
  EXPECT_EQ(memory_short_note(s, 1000000000), std::nullopt);
  EXPECT_EQ(memory_short_note(s, 0), std::nullopt);
  s.mem_available = 0;  // unknown
  EXPECT_EQ(memory_short_note(s, 4000000000), std::nullopt);
}

// The first line of /proc/stat decides: "cpu " and eight numbers or more,
// all of them numbers; the "cpuN" lines count the CPUs.
TEST(LoadSample, CpuTimesReadOnlyAWholeCpuLine) {
  const std::string cpus = "cpu0 1 0 1 1 1 0 0 0\ncpu1 1 0 1 1 1 0 0 0\ncpux 1\n";
  const std::vector<std::pair<std::string, std::optional<CpuTimes>>> cases = {
      {"cpu  10 1 5 80 5 2 3 4 99 98\n" + cpus, CpuTimes{110, 85, 4, 2}},  // guest figures left out
      {"cpu 10 1 5 80 5 2 3 4\r\n", CpuTimes{110, 85, 4, 1}},            // no cpuN line: still one CPU
      {"cpu0 10 1 5 80 5 2 3 4\n" + cpus, std::nullopt},                  // no space after "cpu"
      {"cpu  10 1 5 80 5 2 3\n" + cpus, std::nullopt},                    // seven numbers
      {"cpu  10 1 5 80 5 2 3 x\n" + cpus, std::nullopt},
      {"cpu  10 1 5 80 5 2 3 4 -1\n", std::nullopt},
      {"intr 1\ncpu  10 1 5 80 5 2 3 4\n", std::nullopt},                // not the first line
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cpu_times(text), want) << text;
}

// How busy the CPUs were from an earlier reading to the one in the proc root.
TEST(LoadSample, CpuBusyBetweenTwoReadings) {
  testing::TempDir proc{"halvorix-stat"};
  const std::string root = proc.path().string();
  // The later reading: total 1000, idle + iowait 500, steal 100, on 2 CPUs.
  put(proc.path() / "stat", "cpu  300 0 100 400 100 0 0 100\ncpu0 1 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1 1\n");
  struct Case {
    std::optional<CpuTimes> earlier;
    std::optional<CpuBusy> want;
  };
  const std::vector<Case> cases = {
      {CpuTimes{500, 300, 50, 4}, CpuBusy{0.5, 0.1, 2}},     // 500 ticks: 200 idle, 50 stolen
      {CpuTimes{900, 500, 100, 2}, CpuBusy{1.0, 0.0, 2}},    // all busy
      {CpuTimes{0, 600, 200, 2}, CpuBusy{1.0, 0.0, 2}},      // counters that went back count as 0
      {CpuTimes{900, 400, 0, 2}, CpuBusy{0.0, 1.0, 2}},      // idle and stolen past the interval
      {CpuTimes{1000, 400, 50, 2}, std::nullopt},            // the same total
      {CpuTimes{2000, 400, 50, 2}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = cpu_busy_since(c.earlier, root);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.earlier ? c.earlier->total : 0);
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->busy, c.want->busy) << c.earlier->total;
    EXPECT_DOUBLE_EQ(got->steal, c.want->steal) << c.earlier->total;
    EXPECT_EQ(got->cpus, c.want->cpus);
  }
  // Over an interval in which no tick passed there is no figure.
  EXPECT_EQ(cpu_busy_over(std::chrono::milliseconds(1), root), std::nullopt);
  fs::remove(proc.path() / "stat");
  EXPECT_EQ(cpu_busy_since(CpuTimes{500, 300, 50, 4}, root), std::nullopt);
  EXPECT_TRUE(read_cpu_times());  // this machine's own
}

// A cgroup processor quota anywhere up the process's cgroup path limits the
// CPUs it may use; the smallest one holds.
TEST(LoadSample, CgroupQuotaLimitsTheUsableCpus) {
  testing::TempDir fs_root{"halvorix-cgroup"};
  const std::string root = fs_root.path().string();
  const std::string self = "1:name=systemd:/old\n0::/user.slice/halvorix.service\n";
  EXPECT_EQ(cgroup_cpu_limit(self, root), std::nullopt);  // no cpu.max files
  put(fs_root.path() / "user.slice/halvorix.service/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(self, root), std::nullopt);
  put(fs_root.path() / "user.slice/cpu.max", "350000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(self, root), 3u);
  put(fs_root.path() / "user.slice/halvorix.service/cpu.max", "50000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(self, root), 1u);  // half a CPU is still one
  put(fs_root.path() / "cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit("0::/\n", root), 2u);
  EXPECT_EQ(cgroup_cpu_limit("1:cpu:/x\n", root), std::nullopt);  // no unified hierarchy
  EXPECT_GE(usable_cpus(), 1u);
}

// A host is too busy for a check that measures time by its load, its CPU
// pressure or its memory, the first that holds; an unread host is quiet.
TEST(ScopeSeams, AHostIsQuietUnlessItsLoadPressureOrMemorySayOtherwise) {
  struct Case {
    double load1;
    std::optional<double> cpu_pressure;
    uint64_t available;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {4.0, 10.0, 2'000'000'000, std::nullopt},  // at the limits
      {4.5, std::nullopt, 8'000'000'000, "its load is 4.5 on 4 CPUs"},
      {1.0, 12.4, 8'000'000'000, "CPU pressure 12%"},
      {1.0, 0.0, 1'500'000'000, "1.5 GB of its 16.0 GB of memory available"},
      {1.0, 0.0, 0, std::nullopt},  // memory unknown
      {9.0, 50.0, 100, "its load is 9.0 on 4 CPUs"},
  };
  for (const Case& c : cases) {
    MachineLoadSample s;
    s.load1 = c.load1;
    s.cpus = 4;
    s.cpu_pressure = c.cpu_pressure;
    s.mem_total = 16'000'000'000;
    s.mem_available = c.available;
    EXPECT_EQ(busy_reason(s), c.why) << c.load1;
    EXPECT_EQ(host_is_quiet(s), !c.why) << c.load1;
  }
  EXPECT_TRUE(host_is_quiet(std::nullopt));
}

TEST(ScopeSeams, MeterGatesAndGrants) {
  FakeLoad calm;
  auto meter = grant_meter(calm.root());
  EXPECT_EQ(meter->cpus(), usable_cpus());
  // The grants below are read on a machine of four CPUs, whatever this one
  // lets the tests use.
  const uint32_t own_cpus = std::exchange(process_load_meter().lock()->cpus, 4);
  struct Restore {
    uint32_t cpus;
    ~Restore() { process_load_meter().lock()->cpus = cpus; }
  } restore{own_cpus};
  EXPECT_EQ(meter->memory_test(4000000000), std::nullopt);
  EXPECT_EQ(meter->memory_test(9000000000), "short of memory: 8.2 GB available, the check needs 9.0 GB");
  EXPECT_EQ(meter->memory_pressure_gate("box", 2), std::nullopt);

  FakeLoad tight("some avg10=42.50 avg60=1 avg300=1 total=1\n");
  auto pressed = grant_meter(tight.root());
  EXPECT_EQ(pressed->memory_pressure_gate("box", 0), std::nullopt);  // nothing of it runs
  auto held = pressed->memory_pressure_gate("box", 2);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->starts_with("box starts no new check while the machine's memory pressure is 42.5%")) << *held;

  // A lone check starts with what it expects; the tuning of the entry is taken in.
  config::Tuning tuning;
  tuning.urgent_weight = 4;
  auto lone = meter->grant("box", tuning, {}, 1.0, false);
  ASSERT_TRUE(std::holds_alternative<RunningShare>(lone));
  EXPECT_EQ(std::get<RunningShare>(lone), (RunningShare{1.0, 1, false}));
  EXPECT_EQ(meter->urgent_weight(), 4.0);
  // An urgent check sees its urgent peers as such: its weight is the urgent
  // weight over the normal checks that run (none here), where a peer taken
  // for a normal one would have multiplied it by that peer's weight.
  auto urgent = meter->grant("box", tuning, {RunningShare{4.0, 1, true}}, 1.0, true);
  ASSERT_TRUE(std::holds_alternative<RunningShare>(urgent)) << std::get<std::string>(urgent);
  EXPECT_EQ(std::get<RunningShare>(urgent).weight, 4.0);
  EXPECT_TRUE(std::get<RunningShare>(urgent).urgent);
  auto beside_normal = meter->grant("box", tuning, {RunningShare{2.0, 1, false}}, 1.0, true);
  ASSERT_TRUE(std::holds_alternative<RunningShare>(beside_normal));
  EXPECT_EQ(std::get<RunningShare>(beside_normal).weight, 8.0);
  EXPECT_GE(meter->grant_for({}, 1.0, false), 1u);
  // A light peer that holds the whole grant leaves no room.
  const RunningShare all{0.5, meter->cpus() * 2, false};
  auto full = meter->grant("box", config::Tuning{}, {all}, 1.0, false);
  EXPECT_TRUE(std::holds_alternative<std::string>(full));
  EXPECT_EQ(meter->grant_for({all}, 1.0, false), 0u);
}

TEST(ScopeSeams, ScopeWordsMeterAndLines) {
  RunnerSeams seams = scoped_runner_seams();
  testing::TempDir dir{"halvorix-scope-seams"};
  const fs::path self = dir.path() / "self-cgroup";
  const fs::path cgroups = dir.path() / "cgroup";
  put(self, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/halvorix.service\n");
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = "/w";
  entry.memory_gb = 2;
  MachineBackend machine("here", entry);
  machine.scope_settings = std::make_shared<const JobScope>(
      JobScope{"systemd-run", cgroups.string(), self.string(), std::nullopt, 0, 0});

  // The job's whole share reaches its scope: the weight as CPUWeight (an
  // urgent check's above the normal 100, a background one's at the floor),
  // the processors as CPUQuota.
  const fs::path unit_cgroup =
      cgroups / "user.slice/user-1000.slice/user@1000.service/halvorix.slice/halvorix-job-12.1700000000.3.scope";
  struct Case {
    RunningShare share;
    std::string weight, quota;
  };
  for (const Case& c : {Case{{8.0, 2, true}, "CPUWeight=800", "CPUQuota=200%"},
                        Case{{1.0, 1, false}, "CPUWeight=100", "CPUQuota=100%"},
                        Case{{0.01, 3, false}, "CPUWeight=1", "CPUQuota=300%"}}) {
    auto named = seams.scope_words(machine, "12.1700000000.3", c.share);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->words.at(0), "systemd-run");
    EXPECT_EQ(named->words.at(5), "--unit=halvorix-job-12.1700000000.3");
    EXPECT_EQ(named->words.at(8), "MemoryMax=2000000000");
    EXPECT_EQ(named->words.at(14), c.weight);
    EXPECT_EQ(named->words.at(16), c.quota);
    EXPECT_EQ(named->cgroup, unit_cgroup.string());
  }
  // A run name that is no unit name gets an id of its own, and its cgroup follows it.
  auto run_name = seams.scope_words(machine, "acme/job 1", std::nullopt);
  ASSERT_TRUE(run_name);
  const std::string unit = run_name->words.at(5);
  ASSERT_TRUE(unit.starts_with("--unit=halvorix-job-"));
  EXPECT_TRUE(is_unit_name(unit.substr(7)));
  EXPECT_EQ(run_name->words.at(14), "TasksMax=4096");  // no processor figures without a share
  EXPECT_EQ(run_name->words.at(15), "--");
  ASSERT_TRUE(run_name->cgroup);
  EXPECT_TRUE(run_name->cgroup->ends_with("/halvorix.slice/" + unit.substr(7) + ".scope")) << *run_name->cgroup;
  // Outside a user manager the scope's cgroup is not known: the job is metered from /proc.
  put(self, "0::/system.slice/halvorix.service\n");
  EXPECT_EQ(seams.scope_words(machine, "12.1700000000.3", std::nullopt)->cgroup, std::nullopt);

  RunResult run;
  run.output = "hello\nhalvorix: scope: cpu_usec=2000000 oom_kill=1 max=1 peak=9\n";
  EXPECT_EQ(seams.scope_figures(run.output), (ScopeFigures{2.0, 9, 1, true}));

  // The meter reads the scope's cgroup when it is given one.
  put(unit_cgroup / "cpu.stat", "usage_usec 3000000\nuser_usec 2000000\nsystem_usec 1000000\n");
  auto meter = seams.start_meter(static_cast<int32_t>(::getpgrp()), unit_cgroup.string());
  ASSERT_TRUE(meter);
  meter->tick();
  auto reading = meter->finish();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->how, "cgroup");
  EXPECT_EQ(reading->user_secs, 2.0);
  EXPECT_EQ(reading->samples, 1u);
  auto plain = seams.start_meter(static_cast<int32_t>(::getpgrp()), std::nullopt);
  plain->tick();
  EXPECT_EQ(plain->finish()->how, "proc");
}

}  // namespace halvorix::exec::scope_seams_test
