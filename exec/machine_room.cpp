// Processor, memory and disk room on a machine: whether a run fits now and
// what processor reservation it gets; the grants asked for work already placed.

#include <cmath>

#include "exec/machine_backend.hpp"
#include "exec/runner_seams.hpp"

namespace halvorix::exec {

namespace detail_machine_room {

// A run's processor share on this machine: its demand, else the meter's
// default, else the whole machine; between 1 and the processor count.
double run_share(MachineMeter& meter, const JobNeed& need) {
  const double cpus = std::max(1u, meter.cpus());
  return std::clamp(need.cpus.value_or(meter.default_demand().value_or(cpus)), 1.0, cpus);
}

std::vector<std::pair<double, double>> kept_pairs(std::vector<std::pair<double, double>> pairs, const JobNeed& need) {
  if (!need.background) std::erase_if(pairs, [](const auto& p) { return p.first < 1.0; });
  return pairs;
}

std::string gb(uint64_t bytes) { return fmt::format("{:.1f}", double(bytes) / 1e9); }

}  // namespace detail_machine_room

std::vector<std::pair<double, double>> MachineBackend::demand_pairs(const std::vector<std::string>& held) const {
  auto meter = runner_seams().meter;
  const double cpus = std::max(1u, meter->cpus());
  const double fallback = std::clamp(meter->default_demand().value_or(cpus), 1.0, cpus);
  const std::string key = machine_key();
  std::vector<std::pair<double, double>> pairs;
  auto res = machine_tables().slot_reservation.lock();
  for (const std::string& dir : held) {
    auto it = res->find(SlotKey{key, dir});
    if (it == res->end()) pairs.emplace_back(1.0, fallback);
    else pairs.emplace_back(it->second.weight, double(it->second.grant));
  }
  return pairs;
}

Result<std::optional<Reservation>> MachineBackend::room_refusal(const std::vector<std::string>& held,
                                                                const JobNeed& need) const {
  using detail_machine_room::gb;
  const std::string key = machine_key();
  if (!held.empty() && need.disk != 0) {
    std::optional<uint64_t> free;
    {
      auto f = machine_tables().free_disk.lock();
      if (auto it = f->find(key); it != f->end()) free = it->second;
    }
    if (free && *free < need.disk)
      return fail("{} has room on its disk for a work dir of {} GB while its {} running jobs run, the check needs {} GB",
                  name, gb(*free), held.size(), gb(need.disk));
  }
  if (entry.kind != config::Kind::local) return std::optional<Reservation>();

  auto meter = runner_seams().meter;
  if (meter->has_view(entry.workdir)) {
    const double share = detail_machine_room::run_share(*meter, need);
    std::vector<CpuShare> shares;
    {
      auto s = machine_tables().slot_cpu_share.lock();
      for (const std::string& dir : held)
        if (auto it = s->find(SlotKey{key, dir}); it != s->end()) shares.push_back(it->second);
    }
    if (auto r = meter->room_test(entry.workdir, shares, need.memory, share)) return fail("{}: {}", name, *r);
  }
  if (entry.capacity == 0 && need.memory > 0) {
    if (auto r = meter->memory_test(need.memory)) return fail("{} {}", name, *r);
  }
  if (auto r = meter->memory_pressure_gate(name, uint32_t(held.size()))) return fail(*r);

  const bool urgent = need.urgent && !need.background;
  if (entry.capacity != 0) {
    Reservation res;
    res.grant = std::max(1u, meter->cpus() / entry.capacity);
    res.weight = need.background ? 0.01 : need.urgent ? std::max(1.0, meter->urgent_weight()) : 1.0;
    res.urgent = urgent;
    return std::optional<Reservation>(res);
  }
  auto granted = meter->grant(name, entry.control, detail_machine_room::kept_pairs(demand_pairs(held), need),
                              need.cpus, urgent);
  if (auto* refusal = std::get_if<std::string>(&granted)) return fail(*refusal);
  Reservation res = std::get<Reservation>(granted);
  if (need.background) {
    res.weight = 0.01;
    res.urgent = false;
  }
  return std::optional<Reservation>(res);
}

std::optional<uint32_t> MachineBackend::cpu_grant(const JobNeed& need) const {
  if (entry.kind != config::Kind::local || entry.capacity != 0) return std::nullopt;
  const std::vector<std::string> held = machine_runs_of();
  auto meter = runner_seams().meter;
  return meter->grant_for(detail_machine_room::kept_pairs(demand_pairs(held), need), need.cpus,
                          need.urgent && !need.background);
}

std::optional<SchedFigures> MachineBackend::sched_figures(std::string_view dir) const {
  std::optional<Reservation> res;
  {
    auto r = machine_tables().slot_reservation.lock();
    if (auto it = r->find(SlotKey{machine_key(), std::string(dir)}); it != r->end()) res = it->second;
  }
  if (!res) return std::nullopt;
  SchedFigures f;
  f.reservation = *res;
  const bool scopes = entry.kind == config::Kind::local && (scope_settings || !scope_probe_once());
  if (scopes) {
    f.scoped = true;
    return f;
  }
  const double w = std::max(res->weight, 0.01);
  const double u = std::max(runner_seams().meter->urgent_weight(), 1.0);
  const double q = std::log(u / w) / std::log(1.25);
  const int64_t steps = q > 0 ? int64_t(std::floor(q)) : 0;
  f.nice = int32_t(std::min<int64_t>(10 + steps, 19));
  return f;
}

}  // namespace halvorix::exec
