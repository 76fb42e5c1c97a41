#pragma once
// The decision-time watch of the load meter: how long the daemon's own
// decisions (a tenant's pass, a repo's step, the wait of a due repo) take,
// smoothed fast, against a baseline learned only while none of the daemon's
// checks ran on this machine; and the sentence that says why decisions have
// been slow for a minute. The caller holds the meter's lock.

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exec/cpu_grant.hpp"

namespace halvorix::exec {

// The watch's setpoint: the tuning's fixed one, else max(baseline x margin,
// floor), else the floor.
double decision_setpoint(const LoadMeter& meter, const DecisionWatch& watch);
// Records one decision of `secs` seconds while `running` of the daemon's
// checks run here.
void note_decision_time(LoadMeter& meter, std::string_view name, uint32_t running, MeterClock::time_point now,
                        double secs);
// Why decisions under `name` have been slower than the setpoint for a minute.
std::optional<std::string> pressure_note(const LoadMeter& meter, std::string_view name, MeterClock::time_point now);

// The process meter's sentence for a tenant's passes (noted under the
// tenant's name), or none.
std::optional<std::string> machine_pressure_note(std::string_view tenant);

// The figures of this machine's load controller, read under the meter's lock.
struct MachineLoad {
  uint32_t takes = 0;            // CPUs of checks run at once
  double pressure = 0;           // CPU pressure, percent
  double pressure_setpoint = 0;  // percent
  double p = 0;
  double i = 0;
  double d = 0;
  double ff = 0;                              // the memory pressure term
  double out = 0;                             // the controller's output: the grant in CPUs
  std::optional<double> decision_secs;        // the slowest watch's smoothed decision time
  double decision_setpoint_secs = 0;          // that watch's setpoint (the tuning's floor without one)
  std::optional<std::string> decision_name;   // the watch it comes from
  std::optional<std::string> decisions_slow;  // the first watch's (by name) note of slow decisions
};
MachineLoad machine_load_snapshot();

// The daemon's checks this process runs on this machine now.
uint32_t local_run_count();
// A due repo's wait, noted under `key` ("{dir}#{tenant}") with the process's meter.
void note_wait(std::string_view key, std::chrono::nanoseconds wait);

}  // namespace halvorix::exec
