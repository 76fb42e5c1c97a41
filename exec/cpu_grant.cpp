/*
 * Turns the machine's CPU and memory pressure into a budget of CPUs and divides it among checks.
 * update_grant smooths the readings and runs pid_step, which leaves its result in the meter's
 * `pid.last`; cpu_share_for and checks_that_fit only read that result, so they see the latest
 * step, not the load of the moment. The functions that take a meter do no locking, so whoever
 * shares one must hold its lock across the sequence.
 */
#include "exec/cpu_grant.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::exec {

namespace detail_cpu_grant {

// Rust-like min/max of floats: a NaN side gives the other.
double fmax2(double a, double b) { return std::fmax(a, b); }
double fmin2(double a, double b) { return std::fmin(a, b); }

double clamp_to(double v, double lo, double hi) {
  // Without this, fmax would quietly turn a NaN into the lower bound.
  if (std::isnan(v)) return v;
  return std::fmin(std::fmax(v, lo), hi);
}

// The floor of 1 keeps the divisions by the setpoint finite.
double setpoint_of(const config::Tuning& t) { return fmax2(t.pressure_setpoint, 1.0); }

// The error is a ratio of pressures but the output is in CPUs, hence the gains scaled by the CPU
// count. The deadband is given in percent, so it is divided by the setpoint: 2 against 20 becomes
// 0.1.
void derive_from_tuning(LoadMeter& meter) {
  const config::Tuning& t = meter.tuning;
  const double cpus = meter.cpus;
  meter.pid.kp = t.kp * cpus;
  meter.pid.ki = t.ki * cpus;
  meter.pid.kd = t.kd * cpus;
  meter.pid.deadband = t.pressure_deadband / setpoint_of(t);
  meter.pid.filter_secs = t.d_filter_secs;
  meter.pid.output_max = fmax2(t.overcommit, 1.0) * cpus;
  meter.cpu_alpha = t.alpha;
}

uint32_t whole_cpus(double v) {
  // Written as a negation so that NaN gives 0 as well; converting NaN or an oversized value to an
  // integer would be undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace detail_cpu_grant

LoadMeter new_load_meter(uint32_t cpus, const config::Tuning& tuning) {
  LoadMeter meter;
  meter.cpus = std::max<uint32_t>(cpus, 1);
  meter.tuning = tuning;
  detail_cpu_grant::derive_from_tuning(meter);
  const double whole = meter.cpus;
  meter.pid.setpoint = 1.0;
  meter.pid.output_min = 0;
  // At zero error the integral alone carries the output, so this start grants the whole machine
  // before the first reading.
  meter.pid.integral = detail_cpu_grant::fmin2(meter.pid.output_max, whole);
  meter.pid.derivative = 0;
  meter.pid.last = GrantOutput{.setpoint = 1.0, .output = detail_cpu_grant::fmin2(meter.pid.output_max, whole)};
  return meter;
}

void apply_tuning(LoadMeter& meter, const config::Tuning& tuning) {
  if (meter.tuning == tuning) return;
  meter.tuning = tuning;
  detail_cpu_grant::derive_from_tuning(meter);
  // Each watch holds its own copy of the weights, so a new alpha has to be carried into those that
  // exist.
  for (auto& [name, watch] : meter.decisions) {
    watch.fast_alpha = tuning.alpha;
    watch.slow_alpha = tuning.alpha / 3.0;
  }
}

GrantOutput pid_step(PidState& pid, double measurement, double feed_forward, double dt_secs) {
  using detail_cpu_grant::clamp_to;
  const double dt = detail_cpu_grant::fmax2(dt_secs, 0.0);
  const double filter = detail_cpu_grant::fmax2(pid.filter_secs, 0.0);
  const double r = pid.setpoint;
  const double y = measurement;
  double e = r - y;
  // Inside the deadband the proportional term is zero and the integral rests, but the derivative
  // and feed-forward still act.
  if (std::fabs(r - y) < pid.deadband) e = 0;
  const double p = pid.kp * e;
  // Works on the measurement, with a minus sign so that rising pressure lowers the grant. With kd
  // 8, filter and dt both 10 and no earlier derivative, a rise from 1.0 to 1.5 gives -8 * 0.5 / 20
  // = -0.2 CPUs. The first step has nothing to compare with, and the sum check avoids dividing by
  // zero.
  if (pid.has_previous && dt + filter > 0)
    pid.derivative = (filter * pid.derivative - pid.kd * (y - pid.previous_measurement)) / (filter + dt);
  pid.has_previous = true;
  pid.previous_measurement = y;
  const double candidate = pid.integral + dt * pid.ki * e;
  const double unclamped = feed_forward + (pid.derivative + (p + candidate));
  // Stops the integral from growing while the output is already past a bound and the error pushes
  // further out. With a maximum of 16 and 18 wanted, a positive error leaves it alone, while a
  // negative one still brings it down.
  const bool winding = (e > 0 && unclamped > pid.output_max) || (e < 0 && unclamped < pid.output_min);
  if (!winding) pid.integral = clamp_to(candidate, pid.output_min - pid.output_max, 2.0 * pid.output_max);
  const double u = clamp_to(feed_forward + (pid.derivative + (p + pid.integral)), pid.output_min, pid.output_max);
  pid.last = GrantOutput{r, y, p, pid.integral, pid.derivative, feed_forward, u};
  return pid.last;
}

GrantOutput update_grant(LoadMeter& meter, std::optional<double> cpu_pressure,
                         std::optional<double> memory_pressure, MeterClock::time_point now) {
  using namespace std::chrono;
  const auto previous = meter.last_update;
  // Returns before anything is stored, so frequent calls do not postpone the next real step.
  if (previous && duration<double>(now - *previous).count() < 1.0) return meter.pid.last;
  meter.last_update = now;
  meter.last_cpu_pressure = cpu_pressure;
  meter.last_memory_pressure = memory_pressure;
  // The time has already moved on, so a gap without CPU readings is not integrated later as one
  // long step.
  if (!cpu_pressure) return meter.pid.last;

  const config::Tuning& t = meter.tuning;
  const double cpus = meter.cpus;
  const double m = memory_pressure.value_or(0.0);
  // Memory pressure at the deadband or above, or a NaN, takes away the overcommit; a missing
  // reading counts as 0 and keeps it.
  if (m >= t.pressure_deadband || std::isnan(m)) meter.pid.output_max = cpus;
  else meter.pid.output_max = detail_cpu_grant::fmax2(t.overcommit, 1.0) * cpus;

  if (!meter.cpu_smoothed) meter.cpu_smoothed = *cpu_pressure;
  else meter.cpu_smoothed = *meter.cpu_smoothed + meter.cpu_alpha * (*cpu_pressure - *meter.cpu_smoothed);

  const double measurement = *meter.cpu_smoothed / detail_cpu_grant::setpoint_of(t);
  // Never positive, so memory pressure can only lower the grant.
  const double ff = memory_pressure ? -(detail_cpu_grant::fmax2(m, 0.0) * t.kff * cpus) : 0.0;
  const double dt = previous ? duration<double>(now - *previous).count() : 0.0;
  return pid_step(meter.pid, measurement, ff, dt);
}

std::variant<RunningShare, std::string> cpu_share_for(const LoadMeter& meter, std::string_view name,
                                                       const std::vector<RunningShare>& peers,
                                                       std::optional<double> own_estimate, bool urgent) {
  const config::Tuning& t = meter.tuning;
  const double machine = meter.cpus;
  double e = own_estimate ? *own_estimate : (t.cpu_prior ? *t.cpu_prior : machine);
  e = detail_cpu_grant::clamp_to(e, 1.0, machine);

  double weight = 1.0;
  if (urgent) {
    double normal = 0;
    // An urgent check outweighs the normal ones together: three peers of weight 1 and an urgent
    // weight of 2 give 6.
    for (const auto& peer : peers)
      if (!peer.urgent && peer.weight >= 1.0) normal += peer.weight;
    weight = detail_cpu_grant::fmax2(1.0, normal) * detail_cpu_grant::fmax2(t.urgent_weight, 1.0);
  }

  // A lone check starts whatever the grant says, so a grant of 0 cannot stop all work.
  if (peers.empty()) return RunningShare{weight, detail_cpu_grant::whole_cpus(std::ceil(e)), urgent};

  const double granted = std::floor(detail_cpu_grant::fmax2(meter.pid.last.output, 0.0));
  uint64_t n = 0;
  for (const auto& peer : peers)
    if (!urgent || peer.urgent) ++n;
  // An urgent check counts only urgent peers, so normal ones do not hold it back. The added one is
  // the check asking.
  const double fair = granted / static_cast<double>(n + 1);
  const double q = detail_cpu_grant::fmin2(e, fair);

  double used = 0;
  for (const auto& peer : peers) {
    if (urgent && !peer.urgent) continue;
    const double held = peer.cpus;
    // A normal peer counts for at most the fair share, so a large early one cannot shut out the
    // rest. With 16 granted, peers holding 12 and 2 and an estimate of 8, fair is 5.33, used 7.33
    // and free 8, so the check gets 6.
    used += peer.weight < 1.0 ? held : detail_cpu_grant::fmin2(held, fair);
  }
  const double free = detail_cpu_grant::fmax2(std::floor(granted - used + 1e-9), 0.0);

  const double want = detail_cpu_grant::fmax2(std::ceil(q), 1.0);
  if (free >= want) return RunningShare{weight, detail_cpu_grant::whole_cpus(want), urgent};
  // Accepts less than wanted down to this floor: for a `q` of 5.33 and a minimum share of 0.5 it
  // is 3, so 4 free CPUs are given and 2 mean waiting.
  const double least = detail_cpu_grant::fmax2(std::ceil(q * t.min_grant_share), 1.0);
  if (free >= least) return RunningShare{weight, detail_cpu_grant::whole_cpus(free), urgent};

  const GrantOutput& last = meter.pid.last;
  const double setpoint = detail_cpu_grant::setpoint_of(t);
  std::string memory =
      meter.last_memory_pressure ? fmt::format("{:.0f}%", *meter.last_memory_pressure) : std::string("unknown");
  return fmt::format(
      "{} takes {:.0f} CPUs of checks at once now: its CPU pressure is {:.0f}% against {:.0f}% (P {:.1f}, I {:.1f}, "
      "D {:.1f}, FF {:.1f} for memory pressure {}); the {} it runs{} share {:.1f} of them, and this one is expected "
      "to use {:.1f}, {:.1f} beside them; the rest goes elsewhere",
      name, granted, last.measurement * setpoint, setpoint, last.p, last.i, last.d, last.ff, memory, n,
      urgent ? " on the release path" : "", used, e, q);
}

uint32_t checks_that_fit(const LoadMeter& meter, const std::vector<RunningShare>& peers,
                         std::optional<double> own_estimate, bool urgent) {
  std::vector<RunningShare> running = peers;
  // Bounds the loop; the extra one leaves room for the lone check that starts even at a grant of
  // 0.
  const double limit = std::ceil(detail_cpu_grant::fmax2(meter.pid.last.output, 0.0)) + 1.0;
  uint32_t count = 0;
  while (static_cast<double>(count) < limit) {
    auto share = cpu_share_for(meter, "", running, own_estimate, urgent);
    auto* given = std::get_if<RunningShare>(&share);
    if (!given) break;
    // Each share given joins the peers of the next round, so the count follows the same rules as
    // real starts without changing the meter.
    running.push_back(*given);
    ++count;
  }
  return count;
}

std::optional<std::string> memory_gate_note(const LoadMeter& meter, std::string_view name,
                                            std::optional<double> memory_pressure, uint64_t running) {
  const double limit = detail_cpu_grant::fmax2(meter.tuning.memory_pressure_prior, 1.0);
  // With none of its checks running the gate stays open, whatever the pressure. A NaN reading does
  // not close it either.
  if (!memory_pressure || running == 0 || !(*memory_pressure > limit)) return std::nullopt;
  return fmt::format(
      "{} starts no new check while the machine's memory pressure is {:.1f}% (the share of the last 10 s some task "
      "stalled on memory or swap) against the {:.1f}% it holds ({}); {} of its checks run, and the next starts once "
      "the pressure is back under {:.1f}%",
      name, *memory_pressure, limit, "its prior, until a check is killed here for want of memory", running, limit);
}

uint32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  uint32_t cpus = n > 0 ? static_cast<uint32_t>(n) : 1;
  // A processor quota on the process's cgroup counts as well.
  if (auto self = base::read_file_if_exists("/proc/self/cgroup"); self && *self)
    if (auto limit = cgroup_cpu_limit(**self, "/sys/fs/cgroup")) cpus = std::min(cpus, *limit);
  return cpus;
}

bound::Guarded<LoadMeter>& process_load_meter() {
  // The CPU count is read once here; later changes of affinity or quota do not reach the meter.
  static auto* meter = new bound::Guarded<LoadMeter>(kLoadMeterLockLevel, new_load_meter(usable_cpus(), {}));
  return *meter;
}

}  // namespace halvorix::exec
