/*
 * Turns the state in a machine table into running statistics, overhead charges and tend decisions.
 * Charges hang on a per-machine booking with three time marks (compute, address, storage);
 * open_booking or ensure_booking has to create it first, or the charge functions return without
 * booking. A charge covers the span from its mark to `until` and then moves the mark, so asking
 * again for the same time books nothing. decide_actions first releases stale holds in the table,
 * then returns its decisions as data without carrying them out.
 */
#include "exec/adapters/ec2_tend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace halvorix::exec {

namespace detail_ec2_tend {

// Clamped to 0 when `t` lies ahead of `now`; the unsigned difference would otherwise wrap to a
// huge age and trip the timeouts built on it.
uint64_t age(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

// Exponential smoothing: old 100 and sample 200 give 130.
double follow(double old, double sample) { return old + (sample - old) * 0.3; }

bool live_state(const Ec2Machine& m) { return m.state == 0 || m.state == 1; }

// A holder alone, with no run yet, already keeps a machine from being idle.
bool idle(const Ec2Machine& m) { return !m.holder && m.runs == 0; }

// Whole millionths of a dollar, rounded up; a product a rounding error
// above a whole number is that number.
uint64_t ceil_millionths(double dollars) {
  const double x = dollars * 1000000.0;
  // Written as a negated comparison so that NaN gives 0 as well as zero and negative values.
  if (!(x > 0)) return 0;
  const double near = std::round(x);
  // 3.0000000001 stays 3 where a bare ceil would charge 4; 2.1 becomes 3.
  const double whole = std::abs(x - near) < 1e-6 ? near : std::ceil(x);
  // The bound is 2^64; converting a double that large to uint64_t is undefined, so the result
  // saturates.
  return whole >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(whole);
}

// A null `m` stands for a machine no longer in the table; its charge is booked without a tenant.
void book(FleetFacts& f, const Ec2Machine* m, OverheadCharge charge, uint64_t from, uint64_t to, uint64_t cost,
          std::string what) {
  f.overhead.push_back({m ? m->tenant : std::nullopt, charge, from, to, cost, std::move(what)});
}

}  // namespace detail_ec2_tend

void note_launch(FleetFacts& facts, std::string_view pool, double secs) {
  Ec2Pool& p = facts.pools[std::string(pool)];
  // The first sample is taken whole, since smoothing from the initial value would drag the average
  // towards it.
  p.launch_secs = p.launches == 0 ? secs : detail_ec2_tend::follow(p.launch_secs, secs);
  // The count stops at its maximum: wrapping to 0 would make the next sample pass for the first
  // and discard the average.
  if (p.launches < std::numeric_limits<uint32_t>::max()) ++p.launches;
}

void note_exposure(MachineTable& t, uint64_t now) {
  for (auto& [id, m] : t.machines) {
    if (m.spot && m.state == 1) {
      // Counting starts at the later of the last pass and the moment the machine became ready:
      // ready at 100, last pass at 160 and now 220 add 60 s. With no ready_since the mark is at
      // least `now`, so nothing is added.
      const uint64_t mark = std::max(m.ready_at, m.ready_since.value_or(now));
      t.facts.pools[pool_key(m.instance_type, m.zone)].exposure_secs += static_cast<double>(detail_ec2_tend::age(now, mark));
    }
    // Moved for every machine, counted or not, so that the next pass adds only the time after this
    // one.
    m.ready_at = now;
  }
}

void note_delivery(FleetFacts& facts, std::string_view region, double secs) {
  // try_emplace stores the first sample unsmoothed; only a region already present is averaged.
  auto [it, fresh] = facts.deliver_secs.try_emplace(std::string(region), secs);
  if (!fresh) it->second = detail_ec2_tend::follow(it->second, secs);
}

void note_type_size(FleetFacts& facts, std::string_view instance_type, uint32_t vcpus, uint64_t memory_bytes,
                    uint64_t now) {
  facts.vcpus[std::string(instance_type)] = {vcpus, now};
  facts.memory[std::string(instance_type)] = {memory_bytes, now};
}

FleetPlaces table_places(const MachineTable& t) {
  FleetPlaces p;
  p.regions = t.regions;
  for (const auto& [region, subnets] : t.subnets_by_region)
    for (const auto& [id, zone] : subnets) p.subnets_by_region[region].push_back({id, zone});
  return p;
}

std::optional<Ec2Market> offer_market(const MachineTable& t, const config::Settings& s,
                                      const std::vector<std::string>& instance_types, bool avoid_spot) {
  const std::vector<Ec2Market> markets = candidate_markets(s, avoid_spot);
  bool any_spot = false;
  bool spot_with_room = false;
  for (const PoolCandidate& c : pool_candidates(table_places(t), t.facts, s, instance_types, avoid_spot, 0, 0))
    if (c.spot) {
      any_spot = true;
      spot_with_room = spot_with_room || !c.no_capacity;
    }
  // The first configured market stands unless there are spot candidates and all of them are marked
  // as having no capacity.
  if (!any_spot || spot_with_room) {
    if (markets.empty()) return std::nullopt;
    return markets.front();
  }
  // A single configured market is offered even when its spot candidates are full, so the all-spot
  // test below only meets longer lists.
  if (markets.size() == 1) return markets.front();
  if (markets.empty()) return std::nullopt;
  if (std::all_of(markets.begin(), markets.end(), [](Ec2Market m) { return m == Ec2Market::spot; }))
    return std::nullopt;
  return Ec2Market::on_demand;
}

std::optional<std::string> pick_idle_machine(const MachineTable& t, const std::optional<std::string>& tenant,
                                             bool avoid_spot, const AcceptsType& accepts_type) {
  auto pick = [&](auto belongs) -> std::optional<std::string> {
    const Ec2Machine* best = nullptr;
    const std::string* best_id = nullptr;
    for (const auto& [id, m] : t.machines) {
      if (!machine_available(m) || !accepts_type(m.instance_type) || (avoid_spot && m.spot) || !belongs(m)) continue;
      // Ready first, then the latest idle; the last of equals wins.
      if (!best || std::pair(m.ready, m.idle_since) >= std::pair(best->ready, best->idle_since)) {
        best = &m;
        best_id = &id;
      }
    }
    if (!best_id) return std::nullopt;
    return *best_id;
  };
  // The tenant's own machines come first, then those without a tenant; a machine of another tenant
  // is never returned.
  if (tenant)
    if (auto mine = pick([&](const Ec2Machine& m) { return m.tenant == tenant; })) return mine;
  return pick([](const Ec2Machine& m) { return !m.tenant; });
}

std::optional<std::string> pick_stopped_machine(const MachineTable& t, const std::optional<std::string>& tenant,
                                                const AcceptsType& accepts_type) {
  // Needed because two empty optionals compare equal: without it a job with no tenant would match
  // stopped machines that have none.
  if (!tenant) return std::nullopt;
  const Ec2Machine* best = nullptr;
  const std::string* best_id = nullptr;
  for (const auto& [id, m] : t.machines) {
    if (m.state != 3 || m.tenant != tenant || m.holder || m.loss || !accepts_type(m.instance_type)) continue;
    // The latest stopped wins, and of equal times the last in table order.
    if (!best || m.stopped_at >= best->stopped_at) {
      best = &m;
      best_id = &id;
    }
  }
  if (!best_id) return std::nullopt;
  return *best_id;
}

size_t live_machine_count(const MachineTable& t) {
  return static_cast<size_t>(std::count_if(t.machines.begin(), t.machines.end(), [](const auto& e) {
    return detail_ec2_tend::live_state(e.second) && !e.second.loss;
  }));
}

void open_booking(FleetFacts& facts, std::string_view id, uint64_t t) {
  // A new booking starts all three marks at `t`. An existing one keeps its storage mark, because a
  // disk goes on costing while its machine is stopped: storage at 100, reopened at 500, leaves
  // disk time from 100 still to charge.
  auto [it, fresh] = facts.booked.try_emplace(std::string(id), Ec2Booked{t, t, t});
  it->second.compute = t;
  it->second.address = t;
}

void ensure_booking(FleetFacts& facts, std::string_view id, uint64_t t) {
  // An existing booking stays untouched, so time not yet charged is not lost.
  facts.booked.try_emplace(std::string(id), Ec2Booked{t, t, t});
}

void charge_idle(MachineTable& t, std::string_view id, uint64_t until, std::string_view why) {
  using namespace detail_ec2_tend;
  // Has to run before the compute mark moves: with an address mark of 0 the address charge starts
  // from the compute mark, and would find an empty span afterwards.
  charge_address(t, id, until);
  auto m = t.machines.find(std::string(id));
  if (m == t.machines.end() || !live_state(m->second)) return;
  auto b = t.facts.booked.find(std::string(id));
  if (b == t.facts.booked.end()) return;
  const uint64_t from = b->second.compute;
  if (from >= until) return;
  // The mark moves even when the price is unknown; that span is booked once at cost 0, with the
  // reason in its text.
  b->second.compute = until;
  const Ec2Machine& mc = m->second;
  const std::string label =
      fmt::format("{} ({} {} in {})", id, mc.spot ? "spot" : "on-demand", mc.instance_type, mc.zone);
  const uint64_t secs = until - from;
  const double price = mc.price_per_hour;
  std::string what = price > 0
                         ? fmt::format("{} ran {} s with no job on it ({}), at ${:.4f}/h", label, secs, why, price)
                         : fmt::format("{} ran {} s with no job on it ({}); its price was not read", label, secs, why);
  // $0.0416/h for 90 s is $0.00104, booked as 1040 millionths.
  const uint64_t cost = price > 0 ? ceil_millionths(price * static_cast<double>(secs) / 3600.0) : 0;
  book(t.facts, &mc, OverheadCharge::idle, from, until, cost, std::move(what));
}

void charge_disk(MachineTable& t, std::string_view id, uint64_t until, bool known, double gb, double price) {
  using namespace detail_ec2_tend;
  // Returns before the mark moves, so disk time with no known price stays open and is charged once
  // a price is there.
  if (!known || !(price > 0) || !(gb > 0)) return;
  auto m = t.machines.find(std::string(id));
  const Ec2Machine* mc = m == t.machines.end() ? nullptr : &m->second;
  const char* state = !mc ? "gone" : mc->state == 3 ? "stopped" : "running";
  auto b = t.facts.booked.find(std::string(id));
  if (b == t.facts.booked.end()) return;
  const uint64_t from = b->second.storage;
  if (from >= until) return;
  b->second.storage = until;
  const uint64_t secs = until - from;
  // The monthly price is spread over 730 hours: 8 GB at $0.08 for 3600 s is 876.7 millionths,
  // booked as 877.
  book(t.facts, mc, OverheadCharge::storage, from, until,
       ceil_millionths(gb * price / 730.0 * static_cast<double>(secs) / 3600.0),
       fmt::format("{}'s {:.0f} GB disk for {} s (last {}), at ${:.4f}/GB-month", id, gb, secs, state, price));
}

// There is no idle check here: address time is charged while a job runs too. Without a known price
// the mark stays where it is.
void charge_address(MachineTable& t, std::string_view id, uint64_t until) {
  using namespace detail_ec2_tend;
  auto m = t.machines.find(std::string(id));
  if (m == t.machines.end() || !m->second.public_address || !live_state(m->second)) return;
  auto p = t.facts.address.find(m->second.region);
  if (p == t.facts.address.end() || !(p->second.first > 0)) return;
  auto b = t.facts.booked.find(std::string(id));
  if (b == t.facts.booked.end()) return;
  // An address mark of 0 means none was set, so the span starts at the compute mark.
  const uint64_t from = b->second.address != 0 ? b->second.address : b->second.compute;
  // The max keeps a set mark from moving back when `until` lies before it, which would charge the
  // same time twice.
  b->second.address = std::max(b->second.address, until);
  if (from >= until) return;
  const uint64_t secs = until - from;
  const double price = p->second.first;
  book(t.facts, &m->second, OverheadCharge::address, from, until,
       ceil_millionths(price * static_cast<double>(secs) / 3600.0),
       fmt::format("{}'s public IPv4 address for {} s, at ${:.4f}/h", id, secs, price));
}

void cut_at_midnight(MachineTable& t, uint64_t now, double disk_gb) {
  // With `now` in Unix seconds this is the latest UTC midnight: 200000 gives 172800.
  const uint64_t midnight = now - now % 86400;
  const double gb = disk_gb > 0 ? std::ceil(disk_gb) : 0;
  for (auto& [id, m] : t.machines) {
    auto b = t.facts.booked.find(id);
    if (b == t.facts.booked.end()) continue;
    // A copy, because the charges below move the marks while the tests ask where they stood before
    // this cut.
    const Ec2Booked was = b->second;
    if ((was.address != 0 ? was.address : was.compute) < midnight) charge_address(t, id, midnight);
    // A machine with a holder or a run keeps its compute mark, so its busy time is not booked as
    // idle.
    if (was.compute < midnight && detail_ec2_tend::idle(m)) charge_idle(t, id, midnight, "idle");
    if (was.storage < midnight) {
      auto price = t.facts.storage.find(m.region);
      const bool known = price != t.facts.storage.end();
      charge_disk(t, id, midnight, known, gb, known ? price->second.first : 0);
    }
  }
  // Comes last and drops the bookings of machines that left the table. A later charge_disk for
  // such an id finds no booking, so its final disk charge has to be made before this.
  std::erase_if(t.facts.booked, [&](const auto& e) { return !t.machines.contains(e.first); });
}

uint32_t warm_target(const config::Settings& s, uint64_t requests, double start_secs) {
  // The requests to expect while one machine starts: 120 s and 60 requests an hour give 2. The
  // configured warm_pool is the lower bound.
  const double product = start_secs * (static_cast<double>(requests) / 3600.0);
  uint32_t n = 0;
  if (product > 0) {
    const double r = std::round(product);
    n = r >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(r);
  }
  return std::max(s.warm_pool, n);
}

uint64_t requests_last_hour(const MachineTable& t, uint64_t now) {
  // A request stamped ahead of `now` has age 0 and is counted.
  return static_cast<uint64_t>(
      std::count_if(t.asked.begin(), t.asked.end(), [&](uint64_t at) { return detail_ec2_tend::age(now, at) < 3600; }));
}

namespace detail_ec2_tend {

// The machines `keep` admits, latest idle first (equal times in table order).
using Entry = std::pair<const std::string*, const Ec2Machine*>;
// The entries point into `t.machines` and hold only as long as those machines stay in the table.
std::vector<Entry> latest_idle_first(const MachineTable& t, bool (*keep)(const Ec2Machine&)) {
  std::vector<Entry> out;
  for (const auto& [id, m] : t.machines)
    if (keep(m)) out.emplace_back(&id, &m);
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.second->idle_since > b.second->idle_since; });
  return out;
}

}  // namespace detail_ec2_tend

std::vector<std::string> warm_set(const MachineTable& t, uint64_t, uint32_t target) {
  std::vector<std::string> out;
  std::vector<const Ec2Machine*> warm =
      state_one_machines(t.machines, &Ec2Machine::address, {&Ec2Machine::holder, &Ec2Machine::notice, &Ec2Machine::loss});
  // Stable, so machines idle since the same moment keep the order they were selected in.
  std::stable_sort(warm.begin(), warm.end(),
                   [](const Ec2Machine* a, const Ec2Machine* b) { return a->idle_since > b->idle_since; });
  for (const Ec2Machine* m : warm) {
    if (out.size() >= target) break;
    out.push_back(m->id);
  }
  return out;
}

std::vector<TendAction> decide_actions(MachineTable& t, const config::Settings& s, uint64_t now,
                                       uint64_t not_reachable_secs, double start_secs) {
  using detail_ec2_tend::age;
  // Releases holds that outlived the idle limit without a run. This must precede the selection
  // below, which would otherwise see those machines as held.
  for (auto& [id, m] : t.machines)
    if (m.holder && m.runs == 0 && age(now, m.last_used) > s.idle_shutdown_secs) {
      m.holder.reset();
      // Dated back to the last use, so the machine can pass the idle limit in this same pass
      // instead of waiting a second period.
      m.idle_since = m.last_used;
    }
  const uint32_t target = warm_target(s, requests_last_hour(t, now), start_secs);
  const auto available = detail_ec2_tend::latest_idle_first(t, machine_available);
  // Only machines without a tenant count as spare, since another tenant's job cannot pick the
  // rest.
  const size_t spare = static_cast<size_t>(
      std::count_if(available.begin(), available.end(), [](const auto& e) { return !e.second->tenant; }));
  std::vector<TendAction> out;
  // The `target` machines idle last are kept whatever their tenant: with target 2 and 5 available,
  // entries 2 to 4 may go.
  for (size_t i = target; i < available.size(); ++i) {
    const Ec2Machine& m = *available[i].second;
    const uint64_t idle_for = age(now, m.idle_since);
    // A spot machine is terminated, an on-demand one stopped, which lets pick_stopped_machine find
    // it again.
    if (m.state == 1 && idle_for > s.idle_shutdown_secs)
      out.push_back({m.spot ? 1 : 0, 0, *available[i].first, fmt::format("idle {} s", idle_for)});
  }
  for (const auto& [id, m] : t.machines) {
    if (!detail_ec2_tend::idle(m)) continue;
    // One reason per machine, a loss before a notice. A machine still in use is passed over above
    // and looked at again in a later pass.
    if (m.loss) out.push_back({1, 0, id, *m.loss});
    else if (m.notice) out.push_back({1, 0, id, *m.notice});
    else if (m.state == 3 && age(now, m.stopped_at) > s.keep_stopped_secs)
      out.push_back({1, 0, id, fmt::format("stopped {} s", age(now, m.stopped_at))});
    else if (m.state == 0 && !m.bringing_up && age(now, m.launched) > not_reachable_secs)
      out.push_back({1, 0, id, fmt::format("not reachable {} s after launch", age(now, m.launched))});
  }
  uint64_t room = std::numeric_limits<uint64_t>::max();
  if (s.max_instances) {
    // Machines picked for stopping above still count as live here, since the table has not
    // changed. A limit of 5 with 3 live leaves room for 2.
    const size_t live = live_machine_count(t);
    room = *s.max_instances > live ? *s.max_instances - live : 0;
  }
  // The first test also keeps the unsigned `target - spare` from wrapping. The shortfall becomes
  // one launch action with a count, not one action per machine.
  if (spare < target && room != 0) {
    const uint64_t want = std::min<uint64_t>(room, target - spare);
    out.push_back({2, static_cast<int32_t>(std::min<uint64_t>(want, std::numeric_limits<int32_t>::max())), "", ""});
  }
  return out;
}

}  // namespace halvorix::exec
