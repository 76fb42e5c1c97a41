#pragma once
// The decision-time watch of the load meter: how long the daemon's own
// decisions (a tenant's pass, a repo's step, the wait of a due repo) take,
// smoothed fast, against a baseline learned only while none of the daemon's
// checks ran on this machine; and the sentence that says why decisions have
// been slow for a minute. The caller holds the meter's lock.

#include <chrono>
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

// The daemon's checks this process runs on this machine now.
uint32_t local_run_count();
// A due repo's wait, noted under `key` ("{dir}#{tenant}") with the process's meter.
void note_wait(std::string_view key, std::chrono::nanoseconds wait);

}  // namespace halvorix::exec
