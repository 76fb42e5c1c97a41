// The load meter's decision-time watch: the baseline learned while no check
// runs, the setpoint, and the sentence after a minute of slow decisions.

#include <gtest/gtest.h>

#include "exec/decision_watch.hpp"

namespace halvorix::exec {
namespace {

using namespace std::chrono_literals;

// Times noted while checks run move only the fast figure; without a baseline the setpoint is the
// floor. A time noted with no check running also sets the slow figure, and the setpoint becomes
// that times the margin, never under the floor.
TEST(DecisionWatch, TheBaselineLearnsOnlyWhileNoCheckRuns) {
  LoadMeter meter = new_load_meter(4, config::Tuning{});
  const auto t0 = MeterClock::now();
  note_decision_time(meter, "acme", 2, t0, 0.5);
  // This refers to the entry inside the meter, so the second note shows through it.
  const DecisionWatch& w = meter.decisions.at("acme");
  EXPECT_EQ(w.fast, 0.5);
  EXPECT_FALSE(w.slow);
  EXPECT_EQ(decision_setpoint(meter, w), meter.tuning.floor_secs);
  note_decision_time(meter, "acme", 0, t0, 0.5);
  EXPECT_EQ(w.slow, 0.5);
  EXPECT_EQ(decision_setpoint(meter, w), std::max(0.5 * meter.tuning.margin, meter.tuning.floor_secs));
}

TEST(DecisionWatch, AMinuteOfSlowDecisionsIsSaidWithItsReason) {
  LoadMeter meter = new_load_meter(4, config::Tuning{});
  const auto t0 = MeterClock::now();
  // One check is running, so no baseline is learned and the 1.0 s in the sentence is the floor.
  note_decision_time(meter, "acme", 1, t0, 5.0);
  EXPECT_FALSE(pressure_note(meter, "acme", t0 + 59s));
  auto note = pressure_note(meter, "acme", t0 + 60s);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "the daemon's decisions take 5.0 s against 1.0 s while 1 of Halvorix's checks run here, CPU pressure "
            "unknown, memory pressure unknown: not the machine's load: the daemon's own work (forge calls, git, locks)");
  // With both pressures high, memory is the reason named, even with CPU at 99.
  meter.last_memory_pressure = 10;
  meter.last_cpu_pressure = 99;
  EXPECT_NE(pressure_note(meter, "acme", t0 + 60s)->find(": memory pressure: the machine is short of memory"),
            std::string::npos);
  // One quick decision starts the minute again.
  for (int i = 0; i < 40; ++i) note_decision_time(meter, "acme", 1, t0 + 61s, 0.01);
  EXPECT_FALSE(pressure_note(meter, "acme", t0 + 200s));
  EXPECT_FALSE(pressure_note(meter, "nobody", t0 + 200s));
}

}  // namespace
}  // namespace halvorix::exec
