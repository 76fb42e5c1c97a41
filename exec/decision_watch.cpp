/*
 * Keeps two running averages per decision name and turns them into a setpoint, a timed slow state
 * and a report. The writing side, note_wait, counts local runs, reads the machine's load, then
 * records the decision and steps the controller under one hold of the meter's lock. The reporting
 * functions take the same lock and only read. A name is slow from the first decision whose fast
 * average passes its setpoint until that average falls back to it.
 */
#include "exec/decision_watch.hpp"

#include <cmath>

#include <fmt/core.h>

#include "exec/daemon_diagnosis.hpp"
#include "exec/load_sample.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

double decision_setpoint(const LoadMeter& meter, const DecisionWatch& watch) {
  if (meter.tuning.setpoint_secs) return *meter.tuning.setpoint_secs;
  if (watch.slow) return std::max(*watch.slow * meter.tuning.margin, meter.tuning.floor_secs);
  return meter.tuning.floor_secs;
}

void note_decision_time(LoadMeter& meter, std::string_view name, uint32_t running, MeterClock::time_point now,
                        double secs) {
  auto [it, fresh] = meter.decisions.try_emplace(std::string(name));
  DecisionWatch& w = it->second;
  if (fresh) {
    w.fast_alpha = meter.tuning.alpha;
    w.slow_alpha = meter.tuning.alpha / 3.0;
  }
  // The baseline moves only while no check runs, and before the setpoint is worked out below, so
  // an idle decision counts in its own comparison. With a slow_alpha of 0.1, a baseline of 2 s and
  // a decision of 5 s give 2.3 s.
  if (running == 0) w.slow = w.slow ? *w.slow + w.slow_alpha * (secs - *w.slow) : secs;
  w.fast = w.fast ? *w.fast + w.fast_alpha * (secs - *w.fast) : secs;
  w.running = running;
  // The start time is kept while the state lasts; one average at or under the setpoint clears it,
  // and the minute starts anew.
  if (*w.fast <= decision_setpoint(meter, w)) w.slow_since.reset();
  else if (!w.slow_since) w.slow_since = now;
}

std::optional<std::string> pressure_note(const LoadMeter& meter, std::string_view name, MeterClock::time_point now) {
  auto it = meter.decisions.find(std::string(name));
  if (it == meter.decisions.end() || !it->second.fast || !it->second.slow_since) return std::nullopt;
  const DecisionWatch& w = it->second;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *w.slow_since).count() < 60) return std::nullopt;
  std::string reason = "not the machine's load: the daemon's own work (forge calls, git, locks)";
  // Memory is tested first, so it is named as the cause when both pressures are high; a pressure
  // that wasn't read can't be the cause.
  if (meter.last_memory_pressure && *meter.last_memory_pressure >= 10)
    reason = "memory pressure: the machine is short of memory";
  else if (meter.last_cpu_pressure && *meter.last_cpu_pressure >= std::max(meter.tuning.pressure_setpoint, 1.0))
    reason =
        "CPU pressure: the machine is CPU-bound (checks run below the daemon's priority, so this is the daemon's own "
        "work or the machine's other work)";
  const auto pct = [](const std::optional<double>& p) {
    return p ? fmt::format("{:.0f}%", *p) : std::string("unknown");
  };
  return fmt::format(
      "the daemon's decisions take {:.1f} s against {:.1f} s while {} of Halvorix's checks run here, CPU pressure {}, "
      "memory pressure {}: {}",
      *w.fast, decision_setpoint(meter, w), w.running, pct(meter.last_cpu_pressure), pct(meter.last_memory_pressure),
      reason);
}

uint32_t local_run_count() {
  uint32_t n = 0;
  auto runs = machine_tables().runs.lock();
  for (const auto& [key, dirs] : *runs) {
    // "{name}|{host}|{work path}": this machine's runs have no host.
    const size_t bar = key.find('|');
    // A second bar right after the first means an empty host: "ci||/w" counts, "ci|box|/w"
    // doesn't.
    if (bar != std::string::npos && key.compare(bar + 1, 1, "|") == 0) n += static_cast<uint32_t>(dirs.size());
  }
  return n;
}

std::optional<std::string> machine_pressure_note(std::string_view tenant) {
  auto meter = process_load_meter().lock();
  return pressure_note(*meter, tenant, MeterClock::now());
}

MachineLoad machine_load_snapshot() {
  auto meter = process_load_meter().lock();
  const GrantOutput& last = meter->pid.last;
  MachineLoad out;
  // Rounded down and capped before the cast, since converting a double beyond the uint32_t range
  // is undefined: 3.7 gives 3, a negative output 0.
  out.takes = last.output > 0 ? static_cast<uint32_t>(std::min(std::floor(last.output), 4294967295.0)) : 0;
  out.pressure_setpoint = std::max(meter->tuning.pressure_setpoint, 1.0);
  // The stored measurement is scaled by the setpoint: 0.5 at a setpoint of 20 becomes 10.
  out.pressure = last.measurement * out.pressure_setpoint;
  out.p = last.p;
  out.i = last.i;
  out.d = last.d;
  out.ff = last.ff;
  out.out = last.output;
  out.decision_setpoint_secs = decision_setpoint(*meter, DecisionWatch{});
  for (const auto& [name, watch] : meter->decisions) {
    // Keeps the largest fast average; a tie leaves the earlier name in place.
    if (!watch.fast || (out.decision_secs && *watch.fast <= *out.decision_secs)) continue;
    out.decision_secs = watch.fast;
    out.decision_setpoint_secs = decision_setpoint(*meter, watch);
    out.decision_name = name;
  }
  const auto now = MeterClock::now();
  for (const auto& [name, watch] : meter->decisions)
    if ((out.decisions_slow = pressure_note(*meter, name, now))) break;
  return out;
}

void note_wait(std::string_view key, std::chrono::nanoseconds wait) {
  const uint32_t running = local_run_count();
  const double secs = std::chrono::duration<double>(wait).count();
  // The machine's load, read before the meter's lock is taken: with it the
  // controller steps after each decision, so the grant follows the load
  // while no check asks for a share.
  const std::optional<MachineLoadSample> sample = sample_machine_load();
  {
    auto meter = process_load_meter().lock();
    const auto now = MeterClock::now();
    note_decision_time(*meter, key, running, now, secs);
    update_grant(*meter, sample ? sample->cpu_pressure : std::nullopt, sample ? sample->memory_pressure : std::nullopt,
                 now);
  }
  // The daemon's own figures stay fresh while no check asks.
  sample_daemon_cpu();
}

}  // namespace halvorix::exec
