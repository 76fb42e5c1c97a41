#pragma once
// The processor grant of this machine: how many CPUs of checks run here at
// once. One process-wide LoadMeter smooths the machine's CPU pressure and
// drives a PID controller with a memory feed-forward whose output is the
// grant; a new check gets a share of it beside the checks that run, or a
// sentence that says why it waits. A second gate holds new checks back while
// memory pressure is high.
//
// The check runner holds the meter's lock around each sequence: apply the
// backend's `control` tuning, sample the machine, update_grant, then
// cpu_share_for. The service pass also takes a controller step, so the grant
// follows the load while no check asks. Nothing here fails: a refusal is text.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bound/guarded.hpp"
#include "config/tuning.hpp"

namespace halvorix::exec {

using MeterClock = std::chrono::steady_clock;

// What a running check holds; also what a granted share gives.
struct RunningShare {
  double weight = 1.0;  // 1.0 the normal share
  uint32_t cpus = 0;
  bool urgent = false;  // on the release path
  friend bool operator==(const RunningShare&, const RunningShare&) = default;
};

// The processor share a job is given: the share it holds, and how it is
// enforced (by its scope, else by the job shell's niceness).
struct CpuGrant {
  std::optional<int32_t> nice;  // the job shell's niceness when not scoped
  RunningShare share;
  bool in_cgroup = false;  // enforced by the job's scope, else by niceness only
  friend bool operator==(const CpuGrant&, const CpuGrant&) = default;
};

// One controller step's terms, in this order.
struct GrantOutput {
  double setpoint = 0;
  double measurement = 0;
  double p = 0;
  double i = 0;
  double d = 0;
  double ff = 0;
  double output = 0;  // the grant in CPUs, fractional
  friend bool operator==(const GrantOutput&, const GrantOutput&) = default;
};

struct PidState {
  bool has_previous = false;
  double previous_measurement = 0;
  double kp = 0;
  double ki = 0;
  double kd = 0;
  double setpoint = 1.0;  // the measurement is CPU pressure over its setpoint
  double deadband = 0;
  double filter_secs = 0;
  double output_min = 0;
  double output_max = 0;
  double integral = 0;
  double derivative = 0;
  GrantOutput last;
};

// The smoothing weights of one name's decision times (fast: alpha, slow:
// alpha / 3). The watch's readings are the decision-time watch's own.
struct DecisionWatch {
  double fast_alpha = 0.3;
  double slow_alpha = 0.1;
  std::optional<double> fast;  // smoothed decision time, seconds
  std::optional<double> slow;  // the baseline, learned while no check ran here
  std::optional<MeterClock::time_point> slow_since;
  uint32_t running = 0;
};

struct LoadMeter {
  config::Tuning tuning;
  PidState pid;
  std::optional<double> cpu_smoothed;
  double cpu_alpha = 0.3;
  std::optional<double> last_cpu_pressure;
  std::optional<double> last_memory_pressure;
  std::optional<MeterClock::time_point> last_update;
  std::map<std::string, DecisionWatch> decisions;
  uint32_t cpus = 1;
};

// A meter that grants the whole machine (the count taken as at least 1).
LoadMeter new_load_meter(uint32_t cpus, const config::Tuning& tuning);

// Takes the tuning in when it differs from the one in force; the integral,
// derivative, smoothed pressure and watches keep their values.
void apply_tuning(LoadMeter& meter, const config::Tuning& tuning);

// One controller step from the ten-second pressures (percent); steps less
// than a second apart are no steps. Gives the output in force.
GrantOutput update_grant(LoadMeter& meter, std::optional<double> cpu_pressure,
                         std::optional<double> memory_pressure, MeterClock::time_point now);

GrantOutput pid_step(PidState& pid, double measurement, double feed_forward, double dt_secs);

// The share for one more check of `name` beside `peers`, or why it waits.
std::variant<RunningShare, std::string> cpu_share_for(const LoadMeter& meter, std::string_view name,
                                                       const std::vector<RunningShare>& peers,
                                                       std::optional<double> own_estimate, bool urgent);

// How many more checks of that shape would get a share now.
uint32_t checks_that_fit(const LoadMeter& meter, const std::vector<RunningShare>& peers,
                         std::optional<double> own_estimate, bool urgent);

// Why `name` starts no new check under memory pressure, or nothing.
std::optional<std::string> memory_gate_note(const LoadMeter& meter, std::string_view name,
                                            std::optional<double> memory_pressure, uint64_t running);

// The CPUs this process may use (its affinity set, and fewer under a cgroup
// processor quota), 1 when unknown.
uint32_t usable_cpus();

// The process's meter, made on first use with usable_cpus() and the default
// tuning. Its lock is taken before the daemon's own CPU record's.
inline constexpr bound::LockLevel kLoadMeterLockLevel = 1700;
bound::Guarded<LoadMeter>& process_load_meter();

}  // namespace halvorix::exec
