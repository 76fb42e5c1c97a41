// Admitting a run to a machine: whether a job fits (placement) and taking a
// slot for it (the job worker). A refusal is an answer that says why the
// check waits, never a fault; the caller asks again later.

#include <algorithm>
#include <cmath>

#include "exec/check_fit.hpp"
#include "exec/host_link.hpp"
#include "exec/machine_backend.hpp"
#include "exec/runner_seams.hpp"
#include "exec/slot_trace.hpp"

namespace halvorix::exec {

namespace detail_machine_admission {

using namespace std::chrono_literals;
// A waiting tenant has to be refused and noted again within this time, or its claim on the machine
// lapses.
constexpr auto kWaitingFor = std::chrono::seconds(180);

bool is_joined_host(const MachineBackend& m) {
  return m.entry.kind == config::Kind::host && m.entry.host && !m.entry.host->empty();
}

// Another tenant's job holds the machine that runs one tenant's work at a time.
std::optional<std::string> other_tenant_holds(const MachineBackend& m, const std::vector<std::string>& held,
                                              std::string_view tenant) {
  // Applies only to an entry that is bound to a tenant and also marked for one tenant at a time. A
  // directory whose tenant cannot be told holds nobody back.
  if (!m.entry.bound_tenant || !m.entry.one_tenant) return std::nullopt;
  for (const std::string& dir : held) {
    const auto t = m.slot_tenant(dir);
    if (t && *t != tenant)
      return fmt::format("{} runs one tenant's work at a time, and another tenant's job runs there now", m.name);
  }
  return std::nullopt;
}

// The tenants still waiting for the machine; notes 180 s old or older are dropped.
std::vector<std::string> waiting_now(const MachineBackend& m) {
  const auto now = std::chrono::steady_clock::now();
  // Takes the lock on the waiting tenants itself, so callers call it before they take that lock.
  auto w = machine_tables().waiting_tenants.lock();
  auto it = w->find(m.machine_key());
  if (it == w->end()) return {};
  std::erase_if(it->second, [&](const auto& e) { return now - e.second >= kWaitingFor; });
  std::vector<std::string> out;
  for (const auto& [t, at] : it->second) out.push_back(t);
  return out;
}

// While a tenant holds a shared joined host, another tenant's recent wait
// makes it finish what runs before it takes more.
std::optional<std::string> turn_refusal(const MachineBackend& m, size_t held_by_tenant) {
  // A tenant that holds nothing here is never refused by this rule. Otherwise two waiting tenants
  // could each block the other on an idle machine.
  if (!m.entry.bound_tenant || !m.entry.one_tenant || m.entry.kind != config::Kind::host || held_by_tenant == 0)
    return std::nullopt;
  for (const std::string& t : waiting_now(m))
    if (t != *m.entry.bound_tenant)
      return fmt::format("{} finishes what runs and goes to another tenant's waiting work before it takes more of this "
                         "tenant's",
                         m.name);
  return std::nullopt;
}

size_t held_by(const MachineBackend& m, const std::vector<std::string>& held, std::string_view tenant) {
  return size_t(std::count_if(held.begin(), held.end(), [&](const std::string& d) {
    const auto t = m.slot_tenant(d);
    return t && *t == tenant;
  }));
}

}  // namespace detail_machine_admission

std::optional<std::pair<std::string, size_t>> yield_target(const MachineBackend& machine,
                                                           const std::vector<std::string>& held,
                                                           const std::vector<std::string>& waiting, size_t fair,
                                                           size_t holds) {
  std::optional<std::pair<std::string, size_t>> pick;
  for (const std::string& other : waiting) {
    const size_t load = detail_machine_admission::held_by(machine, held, other);
    // Picks the waiting tenant with the fewest slots, and the earlier one in `waiting` on a tie.
    // With a fair share of 2 and a caller holding 3, tenants holding 1 and 0 lead to the one with
    // 0.
    if (load < fair && load < holds && (!pick || load < pick->second)) pick = std::pair(other, load);
  }
  return pick;
}

std::optional<std::string> MachineBackend::services_refusal() const {
  if (entry.services.empty()) return std::nullopt;
  const std::string key = services_key();
  // A check in progress comes before the recorded state, because that state may be about to
  // change.
  if (machine_tables().services_checking.lock()->contains(key))
    return fmt::format(
        "{}: a check here stalled, or its compiler cache failed it; its shared services are being checked, and checks "
        "wait for their canaries",
        name);
  std::map<std::string, std::string> down;
  {
    auto d = machine_tables().services_down.lock();
    // The entries are copied out so the lock is released before the text is built.
    if (auto it = d->find(key); it != d->end()) down = it->second;
  }
  // Goes by this machine's own list of services, so a down service it does not use is ignored.
  for (const auto& [service, _] : entry.services)
    if (auto it = down.find(service); it != down.end())
      return fmt::format("{}: its shared service `{}` is down ({}); checks wait until its canary passes", name, service,
                         it->second);
  return std::nullopt;
}

std::optional<std::string> MachineBackend::check_fit(const JobNeed& need) const {
  using namespace detail_machine_admission;
  // The rule every backend shares: memory, disk, job length and the count of runs.
  if (const Fit fit = fit_by_profile(profile(), running_count(), need, now_secs()); !std::holds_alternative<Fits>(fit))
    return fit_text(fit);
  // Only a need that passes the shared rule goes on to the machine's own reasons.
  return refusal_past_profile(need);
}

// While a look at the run counts lives, `running_count` answers what the
// caller's fit read, and the profile is the machine's entry's: the shared
// rule would pass again.
std::optional<std::string> MachineBackend::check_fit_past_profile(const JobNeed& need) const {
  if (!detail_machine_backend::count_look_on()) return check_fit(need);
  return refusal_past_profile(need);
}

std::optional<std::string> MachineBackend::refusal_past_profile(const JobNeed& need) const {
  using namespace detail_machine_admission;
  // These tests follow the order of `acquire_with` but take no slot and note no waiting tenant.
  // Passing here reserves nothing: `acquire_with` tests again under its lock.
  if (auto r = services_refusal()) return r;
  const std::vector<std::string> held = machine_runs_of();
  if (is_joined_host(*this)) {
    if (auto r = host_fit_note(name, *entry.host, need.memory)) return r;
    if (entry.bound_tenant) {
      if (auto r = other_tenant_holds(*this, held, *entry.bound_tenant)) return r;
      if (auto r = turn_refusal(*this, held_by(*this, held, *entry.bound_tenant))) return r;
    }
  }
  auto room = room_refusal(held, need);
  if (!room) return room.error().to_string();
  return std::nullopt;
}

void MachineBackend::note_machine_status(std::string_view tenant) {
  // Overwrites the tenant's earlier time, so each new refusal that is noted starts its waiting
  // period afresh.
  auto w = machine_tables().waiting_tenants.lock();
  (*w)[machine_key()][std::string(tenant)] = std::chrono::steady_clock::now();
}

// Runs in two phases. Everything up to the room test may refuse and leaves no slot behind; from
// the `push_back` on the slot is taken and there is no further refusal. The lock on the runs is
// held from the count to the end, so two callers cannot both see the last free slot and take it.
Result<Lease> MachineBackend::acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) {
  detail_machine_backend::forget_count_look();
  using namespace detail_machine_admission;
  if (auto r = services_refusal()) return fail(*r);
  const std::string base = base_slot_dir(tenant, job);
  if (is_joined_host(*this))
    if (auto r = host_fit_note(name, *entry.host, need.memory)) return fail(*r);

  auto& t = machine_tables();
  const std::string key = machine_key();
  auto runs = t.runs.lock();
  std::optional<std::vector<std::string>> in_use = *t.dirs_in_use.lock();
  // Collects the directories of all machines, since a directory name must be unique across them
  // and not just on this one.
  std::set<std::string> anywhere;
  for (const auto& [_, dirs] : *runs) anywhere.insert(dirs.begin(), dirs.end());
  // This refers to the table's own list, so it is valid only while `runs` is locked, and adding to
  // it below records the slot.
  std::vector<std::string>& held = (*runs)[key];

  if (auto r = other_tenant_holds(*this, held, tenant); r && entry.kind == config::Kind::host) {
    // Noting the wait is what later makes the holding tenant stop at `turn_refusal` and let the
    // machine go.
    note_machine_status(tenant);
    return fail(*r);
  }
  const size_t mine = held_by(*this, held, tenant);
  if (auto r = turn_refusal(*this, mine)) return fail(*r);

  // A capacity of 0 means no limit on the count, and then no fair sharing either.
  if (entry.capacity != 0) {
    if (held.size() >= entry.capacity) {
      note_machine_status(tenant);
      return fail("{} is running {} jobs, its capacity", name, uint32_t(entry.capacity));
    }
    std::vector<std::string> others;
    for (std::string& w : waiting_now(*this))
      if (w != tenant) others.push_back(std::move(w));
    if (!others.empty()) {
      const size_t n = others.size();
      // The caller is counted among the sharers: capacity 8 with two others waiting gives 8 / 3 =
      // 2. The lower bound of 1 covers more tenants than slots, where the division gives 0.
      const size_t fair = std::max<size_t>(1, entry.capacity / (n + 1));
      if (mine >= fair) {
        // Reaching the fair share does not refuse by itself; some waiting tenant must hold less
        // than it. If all of them have their share, the free slot goes to the caller.
        if (const auto pick = yield_target(*this, held, others, fair, mine)) {
          note_machine_status(tenant);
          return fail("{} yields its next slot to tenant {}, waiting with {} of a fair share of {} ({} holds {}; {} "
                      "tenants have work for it)",
                      name, pick->first, pick->second, fair, tenant, mine, n + 1);
        }
      }
    }
  }

  // The last test that can refuse. On success it may hand back a reservation, which is stored with
  // the slot below.
  auto room = room_refusal(held, need);
  if (!room) return fail(std::move(room.error()));
  const std::optional<RunningShare> reservation = *room;

  auto taken = [&](const std::string& d) {
    return std::find(held.begin(), held.end(), d) != held.end() || anywhere.contains(d) ||
           (in_use && std::find(in_use->begin(), in_use->end(), d) != in_use->end());
  };
  std::string dir = base;
  // The first free name wins: with the base and "~2" taken, the run gets "~3".
  for (uint64_t n = 2; taken(dir); ++n) dir = fmt::format("{}~{}", base, n);
  held.push_back(dir);
  if (entry.kind == config::Kind::local) trace_slot("take", dir);

  {
    auto w = t.waiting_tenants.lock();
    // The tenant has been served, so its note goes at once; left in place it would hold others
    // back until it expired.
    if (auto it = w->find(key); it != w->end()) it->second.erase(std::string(tenant));
  }
  if (entry.billing == config::Billing::per_hour_min) {
    const uint64_t now = now_secs();
    auto b = t.billed_until.lock();
    uint64_t& until = (*b)[key];
    // Starts a new billed period only when the last one has run out, and never one shorter than an
    // hour. A slot taken at 10000 with a minimum of 600 s sets 13600, and another at 12000 leaves
    // that as it is.
    if (now >= until) until = now + std::max<uint64_t>(entry.min_billed_secs, 3600);
  }
  // The tables below are keyed by machine and directory together, so the facts about a slot can be
  // found from those two alone.
  const SlotKey slot{key, dir};
  t.slot_started.lock()->insert_or_assign(slot, std::chrono::steady_clock::now());
  t.slot_owner.lock()->insert_or_assign(slot, new_lease_id());
  if (reservation) t.slot_reservation.lock()->insert_or_assign(slot, *reservation);
  if (need.disk != 0) t.slot_disk_need.lock()->insert_or_assign(slot, need.disk);
  if (entry.kind == config::Kind::local) {
    auto meter = runner_meter();
    if (meter->has_view(entry.workdir)) {
      const double cpus = std::max(1u, meter->cpus());
      // Uses the job's own figure, else the meter's default demand, else all processors, held
      // between 1 and the processor count. On 8 processors a need of 12 becomes 8 and one of 0.5
      // becomes 1.
      const double share = std::clamp(need.cpus.value_or(meter->default_demand().value_or(cpus)), 1.0, cpus);
      t.slot_cpu_share.lock()->insert_or_assign(slot, CpuShare{share, need.memory});
    }
  }
  return Lease{fmt::format("{}/{}", tenant, job), dir};
}

}  // namespace halvorix::exec
