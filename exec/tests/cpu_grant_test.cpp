/*
 * Exercises the controller that turns CPU and memory pressure into a number of CPUs, and the
 * decisions drawn from it. update_grant divides the CPU pressure by the setpoint, runs a PID step
 * and leaves the output in the meter. cpu_share_for and checks_that_fit then weigh that output
 * against the peers already running, while memory_gate_note can hold new checks on memory pressure
 * alone. Times are passed in, so the tests step the meter without waiting, but steps less than a
 * second apart do not count.
 */
#include "exec/cpu_grant.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace halvorix::exec::cpu_grant_test {

using namespace std::chrono_literals;
using Shares = std::vector<RunningShare>;

const MeterClock::time_point t0{};

TEST(GrantController, FreshMeterGrantsTheWholeMachine) {
  // The limits scale with the CPU count: 8 CPUs give a ceiling of 12, 1.5 times as many, and a kp
  // of 4, half as many. The integral starts at 8, so that with no error the first output is
  // already the whole machine. The deadband is 2 points of pressure divided by the setpoint of 70,
  // the same scale as the measurement.
  LoadMeter meter = new_load_meter(8, {});
  EXPECT_EQ(meter.pid.output_max, 12.0);
  EXPECT_EQ(meter.pid.integral, 8.0);
  EXPECT_EQ(meter.pid.last.output, 8.0);
  EXPECT_DOUBLE_EQ(meter.pid.deadband, 2.0 / 70.0);
  EXPECT_EQ(meter.pid.kp, 4.0);

  // At the setpoint the error is 0 and the grant stays the machine's.
  GrantOutput out = update_grant(meter, 70.0, std::nullopt, t0);
  EXPECT_EQ(out.measurement, 1.0);
  EXPECT_EQ(out.p, 0.0);
  EXPECT_EQ(out.output, 8.0);

  // No CPU count still makes a meter of one CPU.
  EXPECT_EQ(new_load_meter(0, {}).cpus, 1u);
}

TEST(GrantController, StepsLessThanASecondApartAreNoSteps) {
  LoadMeter meter = new_load_meter(8, {});
  GrantOutput first = update_grant(meter, 70.0, 1.0, t0);
  // Half a second after the first step the call returns the earlier output and stores neither 200
  // nor 50; last_update stays at t0, so the next interval is still counted from there.
  GrantOutput second = update_grant(meter, 200.0, 50.0, t0 + 500ms);
  EXPECT_EQ(second, first);
  EXPECT_EQ(meter.last_cpu_pressure, 70.0);
  EXPECT_EQ(meter.last_memory_pressure, 1.0);
  EXPECT_EQ(meter.last_update, t0);

  // A missing CPU pressure is a step that changes nothing but its inputs.
  GrantOutput third = update_grant(meter, std::nullopt, 3.0, t0 + 2s);
  EXPECT_EQ(third, first);
  EXPECT_EQ(meter.last_memory_pressure, 3.0);
  EXPECT_EQ(meter.last_update, t0 + 2s);
}

TEST(GrantController, MemoryPressureTakesTheOvercommitAway) {
  struct Case {
    std::optional<double> memory;
    double ceiling;
    double ff;
  };
  // The ceiling drops from 12 to 8 at exactly 2.0, while the feed-forward grows with the pressure
  // from the start: each 1% takes 0.08 CPUs, so 50% takes 4. An unknown pressure changes neither.
  const std::vector<Case> cases = {
      {std::nullopt, 12.0, 0.0},
      {1.9, 12.0, -1.9 * 0.01 * 8},
      {2.0, 8.0, -2.0 * 0.01 * 8},
      {50.0, 8.0, -50.0 * 0.01 * 8},
  };
  for (const auto& c : cases) {
    LoadMeter meter = new_load_meter(8, {});
    GrantOutput out = update_grant(meter, 70.0, c.memory, t0);
    EXPECT_EQ(meter.pid.output_max, c.ceiling) << c.memory.value_or(-1);
    EXPECT_DOUBLE_EQ(out.ff, c.ff) << c.memory.value_or(-1);
  }
}

TEST(GrantController, HighPressureDrivesTheGrantToZeroWithoutWindUp) {
  LoadMeter meter = new_load_meter(8, {});
  GrantOutput out;
  // 100 against a setpoint of 70 measures 1.43, so the error is negative at each step and the
  // integral falls. It has to stop near the floor, or a later recovery would first have to work
  // off the excess.
  for (int i = 0; i < 300; ++i) out = update_grant(meter, 100.0, 0.0, t0 + std::chrono::seconds(i));
  // The integral stopped within one step of the floor: no whole CPU is left.
  EXPECT_LT(out.output, 0.35);
  const double integral = meter.pid.integral;
  out = update_grant(meter, 100.0, 0.0, t0 + 300s);
  EXPECT_LT(out.output, 1.0);
  // Once the unclamped sum is below the floor the integral holds still.
  EXPECT_EQ(meter.pid.integral, integral);
  EXPECT_GT(integral, meter.pid.output_min - meter.pid.output_max);

  // Far above the setpoint from the start: the integral never moves at all.
  LoadMeter hot = new_load_meter(8, {});
  // 700 measures 10, an error of -9. With a kp of 4 the proportional part is about -36 against an
  // integral of 8, so the sum is below the floor from the first step.
  for (int i = 0; i < 50; ++i) update_grant(hot, 700.0, std::nullopt, t0 + std::chrono::seconds(i));
  EXPECT_EQ(hot.pid.last.output, 0.0);
  EXPECT_EQ(hot.pid.integral, 8.0);

  // Pressure gone again: the grant climbs back to within a step of its
  // ceiling, where the integral stops winding up.
  for (int i = 0; i < 300; ++i) out = update_grant(meter, 10.0, 0.0, t0 + std::chrono::seconds(400 + i));
  EXPECT_GT(out.output, 11.3);
  EXPECT_LE(out.output, 12.0);
  EXPECT_LE(meter.pid.integral, 2 * meter.pid.output_max);
}

TEST(GrantController, DerivativeActsOnTheMeasurement) {
  PidState pid = new_load_meter(4, {}).pid;
  pid.deadband = 0;
  // After the state come the measurement, the feed-forward and the seconds since the last step.
  // With 4 CPUs kp is 2, so measuring 1.5 against a target of 1 gives a P of -1 below. A rising
  // measurement makes the derivative negative too, which lowers the grant further.
  pid_step(pid, 1.0, 0.0, 1.0);
  EXPECT_EQ(pid.derivative, 0.0);  // no previous measurement yet
  GrantOutput out = pid_step(pid, 1.5, 0.0, 1.0);
  // kd 0.2, filter 2 s: (2 * 0 - 0.2 * 0.5) / (2 + 1)
  EXPECT_DOUBLE_EQ(out.d, -0.1 / 3.0);
  EXPECT_DOUBLE_EQ(out.p, 2.0 * -0.5);
}

TEST(GrantController, ApplyTuningKeepsStateAndOnlyReactsToChange) {
  LoadMeter meter = new_load_meter(8, {});
  meter.decisions["acme"].fast_alpha = 0.9;
  meter.decisions["acme"].slow_alpha = 0.7;
  update_grant(meter, 90.0, std::nullopt, t0);
  update_grant(meter, 90.0, std::nullopt, t0 + 1s);
  const PidState before = meter.pid;

  // This tuning equals the one the meter was made with, so nothing is rewritten and the two
  // smoothing factors set by hand above survive.
  apply_tuning(meter, config::Tuning{});
  EXPECT_EQ(meter.decisions["acme"].fast_alpha, 0.9);
  EXPECT_EQ(meter.pid.integral, before.integral);

  config::Tuning tuned;
  // kp is given per CPU, so 1.0 becomes 8 on this meter. An overcommit of 0.5 would put the
  // ceiling at 4; held at 1 it gives 8. The new alpha replaces the 0.9 and 0.7 set above, while
  // the integral, the derivative and the smoothed pressure carry on.
  tuned.kp = 1.0;
  tuned.alpha = 0.6;
  tuned.overcommit = 0.5;  // held at 1
  apply_tuning(meter, tuned);
  EXPECT_EQ(meter.pid.kp, 8.0);
  EXPECT_EQ(meter.pid.output_max, 8.0);
  EXPECT_EQ(meter.cpu_alpha, 0.6);
  EXPECT_EQ(meter.decisions["acme"].fast_alpha, 0.6);
  EXPECT_DOUBLE_EQ(meter.decisions["acme"].slow_alpha, 0.2);
  EXPECT_EQ(meter.pid.integral, before.integral);
  EXPECT_EQ(meter.pid.derivative, before.derivative);
  EXPECT_EQ(meter.cpu_smoothed, 90.0);
}

TEST(CpuShare, Decisions) {
  struct Case {
    const char* what;
    double grant;
    Shares peers;
    std::optional<double> estimate;
    // An urgent check is measured against urgent peers only, so a normal peer holding all 8 CPUs
    // does not make it wait. Its weight comes from the normal peers: 8 beside one of them, 24
    // beside three.
    bool urgent;
    std::optional<RunningShare> want;  // none: it waits
  };
  // A share is a weight, a number of CPUs and the urgent flag. Three checks of weight 1 have a
  // fair share of 8 / 3 = 2.67 each, rounded up to 3 for the new one. Peers count for no more than
  // 2.67: those holding 4 and 2 count 4.67 and leave 3.33, enough for 3. Two peers holding 3 each
  // count 5.33 and leave 2.67, so the new check gets the 2 whole CPUs in it.
  const std::vector<Case> cases = {
      {"alone, its estimate", 8, {}, 2.0, false, RunningShare{1, 2, false}},
      {"alone, grant 0: a lone check starts", 0, {}, 3.5, false, RunningShare{1, 4, false}},
      {"estimate above the machine is held to it", 8, {}, 40.0, false, RunningShare{1, 8, false}},
      {"no estimate: the whole machine, fair share", 8, {{1, 4, false}}, std::nullopt, false, RunningShare{1, 4, false}},
      {"fair share of three", 8, {{1, 4, false}, {1, 2, false}}, 4.0, false, RunningShare{1, 3, false}},
      {"between least and fair: all that is free", 8, {{1, 3, false}, {1, 3, false}}, 4.0, false,
       RunningShare{1, 2, false}},
      {"a light peer holds all its CPUs", 8, {{0.5, 8, false}}, 4.0, false, std::nullopt},
      {"grant 0 with a peer waits", 0, {{1, 1, false}}, 1.0, false, std::nullopt},
      {"urgent counts only urgent peers", 8, {{1, 8, false}}, 2.0, true, RunningShare{8, 2, true}},
      {"urgent weight follows the normal checks", 8, {{1, 2, false}, {2, 2, false}, {0.5, 2, false}, {24, 2, true}},
       2.0, true, RunningShare{24, 2, true}},
  };
  for (const auto& c : cases) {
    LoadMeter meter = new_load_meter(8, {});
    // The grant is set by hand, which tests the decision apart from the controller and reaches a
    // grant of 0 without any steps.
    meter.pid.last.output = c.grant;
    auto got = cpu_share_for(meter, "box", c.peers, c.estimate, c.urgent);
    if (c.want) {
      // gtest evaluates what is streamed only when the assertion fails, so std::get never asks for
      // the refusal text while a share is held.
      ASSERT_TRUE(std::holds_alternative<RunningShare>(got)) << c.what << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<RunningShare>(got), *c.want) << c.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
    }
  }
}

TEST(CpuShare, RefusalSaysWhy) {
  LoadMeter meter = new_load_meter(8, {});
  update_grant(meter, 70.0, std::nullopt, t0);
  // A peer of weight 0.5 counts with all 8 CPUs it holds instead of a fair share, so nothing is
  // left of the grant of 8.
  auto got = cpu_share_for(meter, "box", {{0.5, 8, false}}, 4.0, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got),
            "box takes 8 CPUs of checks at once now: its CPU pressure is 70% against 70% (P 0.0, I 8.0, D 0.0, FF "
            "0.0 for memory pressure unknown); the 1 it runs share 8.0 of them, and this one is expected to use 4.0, "
            "4.0 beside them; the rest goes elsewhere");

  // The step comes a full second after the first; any sooner it would be ignored and the text
  // would still call the memory pressure unknown.
  update_grant(meter, 70.0, 1.0, t0 + 1s);
  auto urgent = cpu_share_for(meter, "box", {{0.5, 8, true}}, 4.0, true);
  ASSERT_TRUE(std::holds_alternative<std::string>(urgent));
  EXPECT_NE(std::get<std::string>(urgent).find("memory pressure 1%); the 1 it runs on the release path share"),
            std::string::npos)
      << std::get<std::string>(urgent);
}

TEST(CpuShare, ChecksThatFit) {
  struct Case {
    double grant;
    Shares peers;
    std::optional<double> estimate;
    uint32_t want;
  };
  // Each check that fits becomes a peer of the next. In the first case the fifth check has a fair
  // share of 8 / 5 = 1.6; its four peers count 6.4 and leave 1.6, so it gets 1 CPU. A ninth would
  // find only 8 / 9 of a CPU free, less than a whole one, and the count ends at 8.
  const std::vector<Case> cases = {
      {8, {}, 2.0, 8},  // 2, 2, 2, 2, then 1 each until the free CPU is gone
      {8, {}, 8.0, 8},  // 8 alone, then 4 (peers count at most their fair share), 2, 2, 1, 1, 1, 1
      {0, {}, 1.0, 1},  // only the lone check
      {0, {{1, 1, false}}, 1.0, 0},
      {3, {}, 1.0, 3},
  };
  for (const auto& c : cases) {
    LoadMeter meter = new_load_meter(8, {});
    meter.pid.last.output = c.grant;
    EXPECT_EQ(checks_that_fit(meter, c.peers, c.estimate, false), c.want) << c.grant << " " << c.peers.size();
  }
}

TEST(MemoryGate, HoldsNewChecksWhileMemoryIsShort) {
  LoadMeter meter = new_load_meter(8, {});
  EXPECT_EQ(memory_gate_note(meter, "box", std::nullopt, 3), std::nullopt);
  EXPECT_EQ(memory_gate_note(meter, "box", 50.0, 0), std::nullopt);  // nothing of it runs
  EXPECT_EQ(memory_gate_note(meter, "box", 10.0, 3), std::nullopt);  // not above the prior
  EXPECT_EQ(memory_gate_note(meter, "box", 12.34, 3),
            "box starts no new check while the machine's memory pressure is 12.3% (the share of the last 10 s some "
            "task stalled on memory or swap) against the 10.0% it holds (its prior, until a check is killed here for "
            "want of memory); 3 of its checks run, and the next starts once the pressure is back under 10.0%");
  // The gate reads the prior from the meter on each call, so this takes effect without
  // apply_tuning: 1.5% would pass under the earlier 10%.
  meter.tuning.memory_pressure_prior = 0.2;  // held at 1
  EXPECT_NE(memory_gate_note(meter, "box", 1.5, 1), std::nullopt);
}

TEST(GrantController, ProcessMeterCoversThisProcessCpus) {
  EXPECT_GE(usable_cpus(), 1u);
  auto meter = process_load_meter().lock();
  EXPECT_EQ(meter->cpus, usable_cpus());
  EXPECT_LE(meter->pid.last.output, meter->pid.output_max);
}

}  // namespace halvorix::exec::cpu_grant_test
