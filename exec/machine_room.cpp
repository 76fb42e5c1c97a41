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

// The peers a new run is weighed against: a run that is not a background
// run leaves out the background ones (weight under 1).
std::vector<RunningShare> kept_peers(std::vector<RunningShare> peers, const JobNeed& need) {
  if (!need.background) std::erase_if(peers, [](const RunningShare& p) { return p.weight < 1.0; });
  return peers;
}

std::string gb(uint64_t bytes) { return fmt::format("{:.1f}", double(bytes) / 1e9); }

}  // namespace detail_machine_room

std::vector<RunningShare> MachineBackend::running_shares(const std::vector<std::string>& held) const {
  auto meter = runner_meter();
  const double cpus = std::max(1u, meter->cpus());
  // A run without a reservation (one carried across a daemon update) holds
  // the default share, as a grant of that demand would give it.
  const double fallback = std::clamp(meter->default_demand().value_or(cpus), 1.0, cpus);
  const RunningShare unreserved{1.0, uint32_t(std::ceil(fallback)), false};
  const std::string key = machine_key();
  std::vector<RunningShare> shares;
  auto res = machine_tables().slot_reservation.lock();
  for (const std::string& dir : held) {
    auto it = res->find(SlotKey{key, dir});
    shares.push_back(it == res->end() ? unreserved : it->second);
  }
  return shares;
}

Result<std::optional<RunningShare>> MachineBackend::room_refusal(const std::vector<std::string>& held,
                                                                const JobNeed& need) const {
  using detail_machine_room::gb;
  // The key of the run tables, made when a table is read.
  std::optional<std::string> key_made;
  const auto key = [&]() -> const std::string& {
    if (!key_made) key_made = machine_key();
    return *key_made;
  };
  if (!held.empty() && need.disk != 0) {
    std::optional<uint64_t> free;
    {
      auto f = machine_tables().free_disk.lock();
      if (auto it = f->find(key()); it != f->end()) free = it->second;
    }
    if (free && *free < need.disk)
      return fail("{} has room on its disk for a work dir of {} GB while its {} running jobs run, the check needs {} GB",
                  name, gb(*free), held.size(), gb(need.disk));
  }
  if (entry.kind != config::Kind::local) return std::optional<RunningShare>();

  auto meter = runner_meter();
  if (meter->has_view(entry.workdir)) {
    const double share = detail_machine_room::run_share(*meter, need);
    std::vector<CpuShare> shares;
    {
      auto s = machine_tables().slot_cpu_share.lock();
      for (const std::string& dir : held)
        if (auto it = s->find(SlotKey{key(), dir}); it != s->end()) shares.push_back(it->second);
    }
    if (auto r = meter->room_test(entry.workdir, shares, need.memory, share)) return fail("{}: {}", name, *r);
  }
  if (entry.capacity == 0 && need.memory > 0) {
    if (auto r = meter->memory_test(need.memory)) return fail("{} {}", name, *r);
  }
  if (auto r = meter->memory_pressure_gate(name, uint32_t(held.size()))) return fail(*r);

  const bool urgent = need.urgent && !need.background;
  if (entry.capacity != 0) {
    RunningShare share;
    share.cpus = std::max(1u, meter->cpus() / entry.capacity);
    share.weight = need.background ? 0.01 : need.urgent ? std::max(1.0, meter->urgent_weight()) : 1.0;
    share.urgent = urgent;
    return std::optional<RunningShare>(share);
  }
  auto granted = meter->grant(name, entry.control, detail_machine_room::kept_peers(running_shares(held), need),
                              need.cpus, urgent);
  if (auto* refusal = std::get_if<std::string>(&granted)) return fail(*refusal);
  RunningShare share = std::get<RunningShare>(granted);
  if (need.background) {
    share.weight = 0.01;
    share.urgent = false;
  }
  return std::optional<RunningShare>(share);
}

std::optional<uint32_t> MachineBackend::cpu_grant(const JobNeed& need) const {
  if (entry.kind != config::Kind::local || entry.capacity != 0) return std::nullopt;
  const std::vector<std::string> held = machine_runs_of();
  auto meter = runner_meter();
  return meter->grant_for(detail_machine_room::kept_peers(running_shares(held), need), need.cpus,
                          need.urgent && !need.background);
}

std::optional<CpuGrant> MachineBackend::job_cpu_grant(std::string_view dir) const {
  std::optional<RunningShare> share;
  {
    auto r = machine_tables().slot_reservation.lock();
    if (auto it = r->find(SlotKey{machine_key(), std::string(dir)}); it != r->end()) share = it->second;
  }
  if (!share) return std::nullopt;
  CpuGrant grant;
  grant.share = *share;
  const bool scopes = entry.kind == config::Kind::local && (scope_settings || !scope_probe_once());
  if (scopes) {
    grant.in_cgroup = true;
    return grant;
  }
  const double w = std::max(share->weight, 0.01);
  const double u = std::max(runner_meter()->urgent_weight(), 1.0);
  const double q = std::log(u / w) / std::log(1.25);
  const int64_t steps = q > 0 ? int64_t(std::floor(q)) : 0;
  grant.nice = int32_t(std::min<int64_t>(10 + steps, 19));
  return grant;
}

}  // namespace halvorix::exec
