// The daemon's own figures: its threads' scheduler statistics folded into a
// smoothed CPU count, its peak memory, the refusal of a check that would not
// fit beside it, and what a slow daemon is blocked on.

#include <gtest/gtest.h>

#include <chrono>

#include "exec/daemon_diagnosis.hpp"

namespace halvorix::exec {
namespace {

using namespace std::chrono_literals;

TEST(DaemonDiagnosis, SamplesFoldIntoWindowsAtMostOnceASecond) {
  DaemonCpu cpu;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  fold_daemon_sample(cpu, std::pair<uint64_t, uint64_t>{1'000'000'000, 0}, t0);
  EXPECT_FALSE(cpu.smoothed_cpus);  // the first sample only sets the sums
  EXPECT_EQ(cpu.window_secs, 0);
  fold_daemon_sample(cpu, std::pair<uint64_t, uint64_t>{3'000'000'000, 500'000'000}, t0 + 2s);
  ASSERT_TRUE(cpu.smoothed_cpus);
  EXPECT_DOUBLE_EQ(*cpu.smoothed_cpus, 1.0);
  EXPECT_DOUBLE_EQ(cpu.window_wait_secs, 0.5);
  // 0.3 s later: nothing changes.
  fold_daemon_sample(cpu, std::pair<uint64_t, uint64_t>{9'000'000'000, 0}, t0 + 2300ms);
  EXPECT_DOUBLE_EQ(*cpu.smoothed_cpus, 1.0);
  EXPECT_EQ(cpu.previous_run_ns, 3'000'000'000u);
  // A thread ended and the sums fell: the window ran 0, not less.
  fold_daemon_sample(cpu, std::pair<uint64_t, uint64_t>{2'000'000'000, 100}, t0 + 4s);
  EXPECT_EQ(cpu.window_run_secs, 0);
  EXPECT_EQ(cpu.window_wait_secs, 0);
  EXPECT_DOUBLE_EQ(*cpu.smoothed_cpus, 0.7);
  // No thread read: nothing changes.
  fold_daemon_sample(cpu, std::nullopt, t0 + 10s);
  EXPECT_EQ(cpu.previous_at, t0 + 4s);
}

TEST(DaemonDiagnosis, ProcTextsRead) {
  EXPECT_EQ(read_schedstat("12 34 5\n"), (std::pair<uint64_t, uint64_t>{12, 34}));
  EXPECT_EQ(read_schedstat("12\n"), std::nullopt);
  EXPECT_EQ(read_schedstat("12 x 5"), std::nullopt);
  EXPECT_EQ(vmhwm_bytes("Name:\thalvorix\nVmHWM:\t  2048 kB\nVmHWM: 9 kB\n"), 2048u * 1024);
  EXPECT_EQ(vmhwm_bytes("VmHWM: +3 kB\n"), 3072u);
  EXPECT_EQ(vmhwm_bytes("VmHWM: lots\nVmHWM: 9 kB\n"), 0u);
  EXPECT_EQ(vmhwm_bytes("VmRSS: 9 kB\n"), 0u);
  // This process's own figures read.
  const DaemonFootprint own = daemon_footprint(4);
  EXPECT_EQ(own.machine_cpus, 4);
  EXPECT_GT(own.daemon_memory, 0u);
  EXPECT_GT(own.machine_memory, 0u);
}

TEST(DaemonDiagnosis, ACheckThatDoesNotFitBesideTheDaemonIsRefused) {
  // 2 CPUs asked on 4, the daemon using 0.5 and running checks 2: 4 > 3.5.
  EXPECT_EQ(room_short_note(16'000'000'000, 1'000'000'000, {{1.5, 1'000'000'000}, {0.5, 0}}, 2'000'000'000, 4, 0.5, 2),
            "the machine is short of CPUs: it has 4 CPUs and 16.0 GB; the daemon uses 0.5 CPUs and 1.0 GB of it "
            "(measured); its 2 running checks are expected to use 2.0 CPUs and 1.0 GB, and this one 2.0 CPUs and 2.0 GB");
  EXPECT_EQ(room_short_note(16'000'000'000, 1'000'000'000, {{1, 10'000'000'000}}, 6'000'000'000, 8, 0.5, 2),
            "the machine is short of memory: it has 8 CPUs and 16.0 GB; the daemon uses 0.5 CPUs and 1.0 GB of it "
            "(measured); its 1 running checks are expected to use 1.0 CPUs and 10.0 GB, and this one 2.0 CPUs and 6.0 GB");
  EXPECT_TRUE(room_short_note(4'000'000'000, 5'000'000'000, {}, 1, 1, 0.5, 1)->starts_with(
      "the machine is short of CPUs and memory:"));
  // Memory unknown, or not stated: only CPUs count.
  EXPECT_EQ(room_short_note(0, 1'000'000'000, {{1, 99'000'000'000}}, 1'000'000'000, 8, 0.5, 2), std::nullopt);
  EXPECT_EQ(room_short_note(1'000, 1'000'000'000, {{1, 99'000'000'000}}, 0, 8, 0.5, 2), std::nullopt);
  EXPECT_EQ(room_short_note(16'000'000'000, 0, {}, 1, 4, 0, 4), std::nullopt);  // exactly fits
}

TEST(DaemonDiagnosis, WhatASlowDaemonIsBlockedOn) {
  EXPECT_EQ(blocked_on_note(1, 1, 0, 50), "what it is blocked on is unmeasured");
  EXPECT_EQ(blocked_on_note(1, 3, 10, 50),
            "blocked on CPU: the daemon's threads waited for a CPU 30% of the last 10 s and ran 10%");
  EXPECT_EQ(blocked_on_note(1, 1, 10, 50),
            "blocked on I/O: the machine stalled on I/O 50% of the last 10 s while the daemon's threads ran 10% and "
            "waited for a CPU 10% of the last 10 s");
  EXPECT_EQ(blocked_on_note(2, 1, 10, std::nullopt),
            "blocked on neither CPU nor I/O: the daemon's threads ran 20% and waited for a CPU 10% of the last 10 s, "
            "so a lock or a call that has not answered holds it");
  EXPECT_EQ(blocked_on_note(2, 1, 10, 20), blocked_on_note(2, 1, 10, std::nullopt));  // not above the run share
}

}  // namespace
}  // namespace halvorix::exec
