#include "exec/scope_seams.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(ScopeSeams, MeterGatesAndGrants) {
  FakeLoad calm;
  auto meter = grant_meter(calm.root());
  EXPECT_EQ(meter->cpus(), usable_cpus());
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
  ASSERT_TRUE(std::holds_alternative<Reservation>(lone));
  EXPECT_EQ(std::get<Reservation>(lone), (Reservation{1, 1.0, false}));
  EXPECT_EQ(meter->urgent_weight(), 4.0);
  EXPECT_GE(meter->grant_for({}, 1.0, false), 1u);
  // A light peer that holds the whole grant leaves no room.
  const double all = static_cast<double>(usable_cpus()) * 2;
  auto full = meter->grant("box", config::Tuning{}, {{0.5, all}}, 1.0, false);
  EXPECT_TRUE(std::holds_alternative<std::string>(full));
  EXPECT_EQ(meter->grant_for({{0.5, all}}, 1.0, false), 0u);
}

TEST(ScopeSeams, ScopeWordsMeterAndLines) {
  RunnerSeams seams = scoped_runner_seams();
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = "/w";
  entry.memory_gb = 2;
  MachineBackend machine("here", entry);
  machine.scope_settings = std::make_shared<const JobScope>(
      JobScope{"systemd-run", "/sys/fs/cgroup", "/proc/self/cgroup", std::nullopt, 0, 0});

  auto named = seams.scope_words(machine, "12.1700000000.3", 2u);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at(0), "systemd-run");
  EXPECT_EQ(named->at(5), "--unit=halvorix-job-12.1700000000.3");
  EXPECT_EQ(named->at(8), "MemoryMax=2000000000");
  EXPECT_EQ(named->at(16), "CPUQuota=200%");
  // A run name that is no unit name gets an id of its own.
  auto run_name = seams.scope_words(machine, "acme/job 1", std::nullopt);
  ASSERT_TRUE(run_name);
  const std::string unit = run_name->at(5);
  ASSERT_TRUE(unit.starts_with("--unit=halvorix-job-"));
  EXPECT_TRUE(is_unit_name(unit.substr(7)));
  EXPECT_EQ(run_name->at(13), "--");  // no processor figures without a grant

  RunResult run;
  run.output = "hello\nhalvorix-res: how=outside vcpus=4 memory_total=1024\nhalvorix: scope: cpu_usec=2000000 oom_kill=1 "
               "max=1 peak=9\n";
  seams.read_resource_line(run);
  EXPECT_EQ(run.output, "hello\nhalvorix: scope: cpu_usec=2000000 oom_kill=1 max=1 peak=9\n");
  ASSERT_TRUE(run.usage);
  EXPECT_EQ(run.usage->vcpus, 4u);
  EXPECT_EQ(seams.scope_figures(run.output), (ScopeFigures{2.0, 9, 1, true}));

  auto meter = seams.start_meter(static_cast<int32_t>(::getpgrp()));
  ASSERT_TRUE(meter);
  meter->tick();
  auto reading = meter->finish();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->samples, 1u);
}

}  // namespace halvorix::exec::scope_seams_test
