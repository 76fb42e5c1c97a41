/*
 * Leases EC2 machines to jobs and runs their work over SSH. A job is first checked and quoted,
 * then acquire_with claims an idle machine, restarts a stopped one or launches a new one, and
 * release hands it back for reuse. The machines, launches and price facts live in a table shared
 * through fleet_table. Its mutex is let go around calls to the provider, so the code looks a
 * machine up again after each such call. A machine's `holder` is the claim on it: "taking" at
 * first, then the lease ID, which carries the instance, job and region so that a lease can be
 * picked up from its ID alone.
 */
#include "exec/adapters/ec2_backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/core.h>

#include "config/backend_setup.hpp"
#include "exec/adapters/ec2_bill.hpp"
#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_pricing.hpp"
#include "exec/adapters/ec2_probes.hpp"
#include "exec/adapters/ec2_refresh.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/adapters/ec2_tend.hpp"
#include "exec/adapters/ec2_transfer.hpp"
#include "exec/adapters/ec2_watch.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_ec2_backend {

// The one handle of the process, read by many threads and replaced under the exclusive lock.
struct SecretSlot {
  std::shared_mutex mu;
  Ec2SecretHandle handle;
};
SecretSlot& secret_slot() {
  // Allocated and not freed, so the slot stays usable while other static objects are destroyed at
  // exit.
  static auto* s = new SecretSlot;
  return *s;
}

// Numbers the leases of this process. It starts at 0 again after a restart, so the lease ID also
// carries the time to tell leases of the same job apart.
std::atomic<uint64_t> lease_counter{0};

// The machines each backend runs lease-less work on (the probe of what its
// machines have), by table key: how many such runs each machine has now.
struct ProbeState {
  // Taken before the table's lock where both are needed; the other order could deadlock. It is
  // also held across the launch of a probe machine, so a second run waits and then shares that
  // machine.
  std::mutex mu;
  // An entry is erased when its last run ends, so a machine that is listed here has at least one
  // run on it.
  std::map<std::string, uint32_t> runs;
};
// Backends with the same table key share one state. The registry only grows, and its own static
// mutex guards the lookup, not the state that is returned.
std::shared_ptr<ProbeState> probe_state(const std::string& key) {
  static std::mutex mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<ProbeState>>;
  std::lock_guard g(mu);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<ProbeState>();
  return slot;
}

// A list or a size map that is set but empty counts as no listing, so the memory in the settings
// then decides the types.
bool lists_types(const config::Settings& s) {
  if (const auto* l = s.instance_types.list()) return !l->empty();
  if (const auto* m = s.instance_types.sizes()) return !m->empty();
  return false;
}

// Decimal gigabytes to bytes: 16 gives 16000000000. Zero, negative and NaN input give 0, because
// the test `v > 0` fails for each before the cast.
uint64_t rounded_bytes(double gb) {
  const double v = std::round(gb * 1e9);
  return v > 0 ? uint64_t(v) : 0;
}

// Price per hour to millionths per minute: 0.096 gives 96000 / 60 = 1600. A very small price
// rounds to 0, which profile() reports as unknown.
uint64_t per_min_micros(double per_hour) {
  const double v = std::round(per_hour * 1e6 / 60.0);
  return v > 0 ? uint64_t(v) : 0;
}

// The size a job asks for and whether the types are filtered by it.
struct SizeAsked {
  // Set together with `filtered`; without a filter it stays empty.
  std::optional<Need> size;
  bool filtered = false;
};
// A stated need comes first; without one, and with no types listed, the backend's own memory
// setting is the size. When types are listed and the job states no need, nothing is filtered. The
// job's memory can only raise the size: 8 GB of `memory` with a need of 4 GB and 2 vCPUs asks for
// 8 GB and 2 vCPUs.
SizeAsked size_asked(const Ec2Backend& b, const JobNeed& need) {
  SizeAsked out;
  if (need.need) {
    out.size = Need{std::max(need.memory, need.need->memory), need.need->vcpus};
    out.filtered = true;
  } else if (!lists_types(b.fleet.settings)) {
    // Zero vCPUs means that any count fits.
    out.size = Need{std::max(need.memory, rounded_bytes(b.fleet.entry.memory_gb)), 0};
    out.filtered = true;
  }
  return out;
}

bool fits_size(const FleetFacts& facts, std::string_view type, const Need& size) {
  // The pair holds memory first, then vCPUs. A type whose size is not known does not fit.
  const auto known = type_size(facts, type);
  return known && known->second >= size.vcpus && known->first >= size.memory;
}

// The types launched, kept to those of the size when it filters.
std::vector<std::string> kept_types(const Ec2Backend& b, const FleetFacts& facts, const SizeAsked& asked) {
  // The result can be empty when no launched type has the size.
  std::vector<std::string> types = backend_instance_types(b.fleet.entry, facts);
  if (asked.filtered && asked.size)
    std::erase_if(types, [&](const std::string& t) { return !fits_size(facts, t, *asked.size); });
  return types;
}

// Whether the job must avoid machines that may be taken back. Under the
// table's lock.
bool avoid_spot_for(const Ec2Backend& b, const MachineTable& t, const JobNeed& need) {
  // Only a steady job is kept off such machines, and then unless the verdict is plainly `fits`;
  // having no verdict counts against them.
  if (!need.steady) return false;
  const auto fit = spot_fit_for_job(b.fleet.entry, table_places(t), t.facts, need);
  return !(fit && fit->verdict == SpotVerdict::fits);
}

// Takes the table's lock itself, so it must be called before that lock is taken, as acquire_with
// does.
CapacityView table_capacity(const Ec2Backend& b) {
  auto t = fleet_table(b.fleet);
  std::lock_guard g(t->mu);
  return fleet_capacity(b.fleet.settings, t->regions, backend_instance_types(b.fleet.entry, t->facts), t->facts,
                        b.fleet.entry.capacity, now_secs());
}

std::string trimmed_workdir(const config::Backend& e) {
  std::string w = e.workdir;
  // A blank setting falls back to this directory. Otherwise trailing slashes are cut down to one
  // character at least, so "/data//" becomes "/data" and "/" stays.
  if (w.find_first_not_of(" \t\r\n") == std::string::npos) return "/opt/halvorix";
  while (w.size() > 1 && w.back() == '/') w.pop_back();
  return w;
}

// The work dir of the job a lease ID names; empty for another kind of ID.
std::string lease_dir_of(const config::Backend& entry, std::string_view lease_id) {
  // The outer bars, the first slash and the last '#' are the cuts, so a label may itself hold
  // these signs. "i-1|acme/a/b#3-170|r=eu-west-1" gives tenant "acme" and label "a/b", hence
  // "/opt/halvorix/acme/a__b" with the default work dir.
  const size_t first = lease_id.find('|');
  const size_t last = lease_id.rfind('|');
  // A probe run's ID has the form "{instance}|{name}" with a single bar, and ends here.
  if (first == std::string_view::npos || last == first) return {};
  const std::string_view middle = lease_id.substr(first + 1, last - first - 1);
  const size_t slash = middle.find('/'), hash = middle.rfind('#');
  if (slash == std::string_view::npos || hash == std::string_view::npos || hash < slash) return {};
  return ec2_lease_dir(entry, middle.substr(0, slash), middle.substr(slash + 1, hash - slash - 1));
}

}  // namespace detail_ec2_backend

namespace be_detail = detail_ec2_backend;

// Backends copy the handle when they are made, so this must run before new_ec2_backend; a backend
// made earlier keeps the handle it had.
void install_secret_store(Ec2SecretHandle handle) {
  auto& slot = be_detail::secret_slot();
  std::unique_lock g(slot.mu);
  slot.handle = std::move(handle);
}

Ec2SecretHandle installed_secret_store() {
  auto& slot = be_detail::secret_slot();
  std::shared_lock g(slot.mu);
  return slot.handle;
}

// Reads like "i-1|acme/build#4-1700000000|r=eu-west-1". The format is a contract: lease_region and
// lease_dir_of take it apart again, and run_cancellable knows a lease by its '|'. The tenant must
// hold no '/', since the first slash ends it.
std::string ec2_lease_id(std::string_view instance_id, std::string_view tenant, std::string_view label, uint64_t seq,
                         uint64_t secs, std::string_view region) {
  return fmt::format("{}|{}/{}#{}-{}|r={}", instance_id, tenant, label, seq, secs, region);
}

std::string ec2_lease_dir(const config::Backend& entry, std::string_view tenant, std::string_view label) {
  std::string l(label);
  std::string out;
  // Slashes in the label are replaced so that the job's directory stays directly under its
  // tenant's.
  for (char c : l) {
    if (c == '/') out += "__";
    else out += c;
  }
  return fmt::format("{}/{}/{}", be_detail::trimmed_workdir(entry), tenant, out);
}

// Reads only the part after the last bar. An ID whose last part does not start with "r=" gives
// none, which the caller passes on to adopt_by_id.
std::optional<std::string> lease_region(std::string_view lease_id) {
  const size_t bar = lease_id.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view last = lease_id.substr(bar + 1);
  if (!last.starts_with("r=")) return std::nullopt;
  return std::string(last.substr(2));
}

RefreshContext refresh_context(const Ec2Fleet& f, std::function<std::optional<double>(std::string_view)> rtt) {
  RefreshContext ctx;
  ctx.backend = f.name;
  ctx.api = f.client;
  // A pointer into the fleet, not a copy: the fleet must outlive the context.
  ctx.entry = &f.entry;
  ctx.install_id = install_of(f);
  // Without a probe a stub that gives no answer stands in, so the context's probe can be called
  // without a test.
  ctx.rtt_probe = rtt ? std::move(rtt) : [](std::string_view) { return std::optional<double>(); };
  ctx.note = [name = f.name](std::string text) { note(name, std::move(text)); };
  // A time of 0 is taken for a clock that gives no time and is passed on as none.
  ctx.clock = []() -> std::optional<uint64_t> {
    const uint64_t n = now_secs();
    if (n == 0) return std::nullopt;
    return n;
  };
  return ctx;
}

// Sets up the fleet with its state directory, its probes and the secret handle installed at this
// moment. Nothing is listed here; ensure_listed does that when work first needs the table.
Ec2Backend new_ec2_backend(std::string_view name, const config::Backend& entry, const std::filesystem::path& state_dir) {
  Ec2Backend b;
  b.fleet = ec2_fleet(name, entry);
  b.fleet.state_dir = state_dir;
  b.fleet.watch_interval = std::chrono::seconds(10);
  const Ec2Probes probes = default_probes();
  // With an endpoint override the region's endpoint is that one.
  std::function<std::optional<double>(std::string_view)> rtt = probes.rtt;
  if (b.fleet.settings.endpoint) {
    std::string_view url = *b.fleet.settings.endpoint;
    const bool tls = url.starts_with("https://");
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    std::string host(url);
    uint16_t port = tls ? 443 : 80;
    // The last colon starts a port only when no ']' follows it. So "[::1]:8443" splits into host
    // and port, while the colons inside "[::1]" are left alone.
    if (const size_t colon = url.rfind(':'); colon != std::string_view::npos && url.find(']', colon) == std::string_view::npos) {
      host = std::string(url.substr(0, colon));
      port = static_cast<uint16_t>(std::strtoul(std::string(url.substr(colon + 1)).c_str(), nullptr, 10));
    }
    // The connect probe gets a bare IPv6 address, without its brackets.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Each region gets the same measurement, since all calls go to the one endpoint.
    rtt = [host, port](std::string_view) { return probe_connect_secs(host, port); };
  }
  b.fleet.rtt_probe = std::make_shared<std::function<std::optional<double>(std::string_view)>>(std::move(rtt));
  // Turns a missing answer into an error, so that users of the fleet see one kind of failure.
  b.fleet.own_address = std::make_shared<std::function<Result<std::string>()>>([own = probes.own_address]() -> Result<std::string> {
    if (auto a = own()) return *a;
    return fail("no what's-my-IP answer");
  });
  b.fleet.secrets = installed_secret_store();
  return b;
}

std::unique_ptr<ComputeBackend> open_ec2_backend(std::string_view name, const config::Backend& entry) {
  return std::make_unique<Ec2Backend>(new_ec2_backend(name, entry, machines_dir()));
}

// Hands the shared table and its key to the free function of the same name, with
// sync_with_provider as the work to do. The outcome is dropped, so callers go on with what the
// table holds.
void Ec2Backend::ensure_listed() const {
  auto t = fleet_table(fleet);
  const RefreshContext ctx = refresh_context(fleet, fleet.rtt_probe ? *fleet.rtt_probe : nullptr);
  const std::string key = machine_table_key(fleet.name, fleet.settings, install_of(fleet));
  (void)exec::ensure_listed(ctx, t, key, [&] { return sync_with_provider(fleet); });
}

// Placement.

BackendProfile Ec2Backend::profile() const {
  BackendProfile p = backend_profile(fleet.name, fleet.entry);
  p.capacity = be_detail::table_capacity(*this).capacity;
  // No price from the settings: the quote for a job without any demands supplies it. quote() takes
  // the table's lock, which is free again here because table_capacity has returned.
  if (p.price_per_min_micros == 0) {
    p.price_per_min_micros = quote(JobNeed{}).price_per_min_micros;
    p.price_unknown = p.price_per_min_micros == 0;
  } else {
    p.price_unknown = false;
  }
  return p;
}

// Gives one price for each pair of vCPUs and memory. Markets are walked in the order of
// candidate_markets, and within a market the cheapest type of a size wins. The map's key sorts the
// result by vCPUs, then memory.
std::vector<SizePrice> Ec2Backend::sizes() const {
  auto table = fleet_table(fleet);
  std::lock_guard g(table->mu);
  const MachineTable& t = *table;
  const std::vector<std::string> types = backend_instance_types(fleet.entry, t.facts);
  const std::vector<PoolCandidate> candidates =
      pool_candidates(table_places(t), t.facts, fleet.settings, types, false, 0, 0);
  using Key = std::pair<uint32_t, uint64_t>;
  std::map<Key, std::pair<SizePrice, uint64_t>> kept;  // with its price in millionths
  for (Ec2Market market : candidate_markets(fleet.settings, false)) {
    // A snapshot of the sizes that earlier markets priced. Those stay as they are, while sizes
    // first met in this market can still be replaced by a cheaper type; testing `kept` alone could
    // not tell the two apart.
    std::map<Key, std::pair<SizePrice, uint64_t>> before = kept;
    const bool spot = market == Ec2Market::spot;
    for (const PoolCandidate& c : candidates) {
      if (c.spot != spot || c.no_capacity) continue;
      const auto known = type_size(t.facts, c.instance_type);
      if (!known) continue;
      double per_hour = c.price_per_hour;
      // An on-demand type without a known price may have one in the settings. Spot has no such
      // fallback and is skipped below.
      if (!(per_hour > 0) && !spot) {
        auto it = fleet.settings.on_demand_prices.find(c.instance_type);
        if (it != fleet.settings.on_demand_prices.end() && it->second > 0) per_hour = it->second;
      }
      if (!(per_hour > 0)) continue;
      const uint64_t micros = be_detail::per_min_micros(per_hour);
      const Key key{known->second, known->first};
      if (before.contains(key)) continue;
      auto it = kept.find(key);
      // At equal prices the earlier candidate stays. Two types of 2 vCPUs and 8 GB at 0.12 and
      // 0.096 an hour give 2000 and 1600, so the second replaces the first.
      if (it != kept.end() && micros >= it->second.second) continue;
      SizePrice s;
      s.size = c.instance_type;
      s.price_per_min = double(micros) / 1e6;
      s.memory = known->first;
      s.vcpus = known->second;
      s.interruptible = spot;
      kept[key] = {s, micros};
    }
  }
  std::vector<SizePrice> out;
  for (auto& [key, entry] : kept) out.push_back(std::move(entry.first));
  return out;
}

// Returns the reason why the job can never run here, or none when it may. Only the settings and
// known facts count; a full backend is refused later, in acquire_with.
std::optional<std::string> Ec2Backend::check_fit(const JobNeed& need) const {
  bool avoid_spot = false;
  std::optional<SpotFit> verdict;
  {
    auto table = fleet_table(fleet);
    std::lock_guard g(table->mu);
    const MachineTable& t = *table;
    if (need.steady) {
      // Kept beyond the lock, because the refusal below words itself by the verdict.
      verdict = spot_fit_for_job(fleet.entry, table_places(t), t.facts, need);
      avoid_spot = !(verdict && verdict->verdict == SpotVerdict::fits);
    }
    // Only a stated need is tested. A type of unknown size does not fit, so with no sizes known
    // the job is refused.
    if (need.need) {
      const uint64_t memory = std::max(need.memory, need.need->memory);
      const Need size{memory, need.need->vcpus};
      const std::vector<std::string> types = backend_instance_types(fleet.entry, t.facts);
      if (std::none_of(types.begin(), types.end(),
                       [&](const std::string& type) { return be_detail::fits_size(t.facts, type, size); }))
        return fmt::format("{}: {}", fleet.name, no_type_text(size.vcpus, size.memory));
    }
  }
  // Empty when the settings buy only spot machines and the job must avoid them.
  if (candidate_markets(fleet.settings, avoid_spot).empty()) {
    if (verdict && verdict->verdict == SpotVerdict::too_long)
      return fmt::format("{}: {}, and this work must run to its end", fleet.name, verdict->text);
    if (verdict && verdict->verdict == SpotVerdict::not_known)
      return fmt::format("{} buys only machines that may be taken back, and this work must run to its end ({})",
                         fleet.name, verdict->text);
    return fmt::format("{} buys only machines that may be taken back, and this work must run to its end", fleet.name);
  }
  return std::nullopt;
}

FullEstimate Ec2Backend::full_reason(double secs) const {
  const BackendProfile p = profile();
  FullEstimate e;
  // NaN needs its own test because std::max would hand it back. The floor of 0.01 keeps a zero or
  // negative slowness from making the estimate vanish.
  const double slowness = std::isnan(p.slowness) ? 0.01 : std::max(p.slowness, 0.01);
  e.expected_secs = secs * slowness;
  // Rounded up to a whole millionth: 600 seconds at slowness 1.5 are 900 seconds, and at 1600
  // millionths a minute they cost 24000.
  const double cost = std::ceil(e.expected_secs * double(p.price_per_min_micros) / 60.0);
  e.cost_low_micros = e.cost_high_micros = cost > 0 ? uint64_t(cost) : 0;
  e.free = true;
  return e;
}

RunningCount Ec2Backend::running_count() const {
  auto table = fleet_table(fleet);
  std::lock_guard g(table->mu);
  const uint64_t now = now_secs();
  RunningCount c;
  // Any holder counts, including machines still being taken and those that run probes.
  for (const auto& [id, m] : table->machines) c.running += m.holder.has_value();
  // A launch dated in the future has age 0 and counts; without the test the unsigned difference
  // would wrap to a huge age.
  for (uint64_t at : table->launched) c.created += (now > at ? now - at : 0) < 3600;
  return c;
}

// Prices the job at the pool where it would probably land and estimates how soon it starts. It
// only reads the table, so nothing is reserved and a later acquire_with may end elsewhere.
Quote Ec2Backend::quote(const JobNeed& need) const {
  auto table = fleet_table(fleet);
  std::lock_guard g(table->mu);
  const MachineTable& t = *table;
  const bool avoid_spot = be_detail::avoid_spot_for(*this, t, need);
  const std::vector<std::string> types = be_detail::kept_types(*this, t.facts, be_detail::size_asked(*this, need));
  const std::optional<Ec2Market> market = offer_market(t, fleet.settings, types, avoid_spot);
  Quote q;
  q.interruptible = market == Ec2Market::spot;
  // A machine that waits shortens the start only; the price still comes from the chosen pool.
  const bool idle_now = std::any_of(t.machines.begin(), t.machines.end(), [&](const auto& e) {
    return machine_available(e.second) && !(avoid_spot && e.second.spot);
  });
  const std::vector<PoolCandidate> candidates =
      pool_candidates(table_places(t), t.facts, fleet.settings, types, avoid_spot, need.secs, 0);
  const PoolCandidate* place = nullptr;
  // The first candidate of the offered market is taken, so the order pool_candidates returns
  // decides the place.
  for (const PoolCandidate& c : candidates)
    if (c.spot == q.interruptible) {
      place = &c;
      break;
    }
  double per_hour = 0;
  std::string pool;
  if (place) {
    per_hour = hourly_price(fleet.entry, t.facts, place->spot, place->instance_type, place->zone, place->region);
    q.start_latency_secs = place->start_secs;
    pool = pool_key(place->instance_type, place->zone);
  } else {
    // No candidate in that market: the price is asked for the client's own region without a type
    // or zone, and the start time comes from the settings or is 90 seconds.
    per_hour = hourly_price(fleet.entry, t.facts, false, "", "", fleet.client.region);
    q.start_latency_secs = fleet.entry.start_latency_secs.value_or(90.0);
  }
  if (idle_now) q.start_latency_secs = t.facts.reuse_secs;
  q.price_per_min_micros = be_detail::per_min_micros(per_hour);
  if (q.interruptible) {
    auto it = t.facts.pools.find(pool);
    const double exposure = it == t.facts.pools.end() ? 0 : it->second.exposure_secs;
    const uint32_t seen = it == t.facts.pools.end() ? 0 : it->second.interruptions;
    // The prior weighs as much as one observed hour. With a prior of 0.05 and one interruption in
    // 9 hours the rate is 1.05 / 10 = 0.105; a pool without history gives the prior itself.
    q.interruptions_per_hour = (fleet.settings.prior_interruptions_per_hour + seen) / (exposure / 3600.0 + 1);
    q.observed_hours = exposure / 3600.0;
  }
  return q;
}

// Leases.

Result<Lease> Ec2Backend::acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) {
  ensure_listed();
  // Read before the lock below, because table_capacity takes the same lock.
  const uint32_t cap = be_detail::table_capacity(*this).capacity;
  auto table = fleet_table(fleet);
  MachineTable& t = *table;
  const std::optional<std::string> who(tenant);
  std::optional<std::string> chosen;
  bool stopped = false;
  bool avoid_spot = false;
  be_detail::SizeAsked asked;
  {
    std::lock_guard g(t.mu);
    // Requests are recorded before the capacity test, so refused ones are in the history too. The
    // oldest drop out beyond the limit.
    t.asked.push_back(now_secs());
    while (t.asked.size() > kMachineTimesKept) t.asked.pop_front();
    size_t held = 0;
    for (const auto& [id, m] : t.machines) held += m.holder.has_value();
    if (held >= cap) return fail("{} full ({} machines leased of {})", fleet.name, held, cap);
    avoid_spot = be_detail::avoid_spot_for(*this, t, need);
    asked = be_detail::size_asked(*this, need);
    const std::vector<std::string> kept = be_detail::kept_types(*this, t.facts, asked);
    const AcceptsType accepts = [&](std::string_view type) {
      // Without a filter any type is accepted, even one that is no longer among the types
      // launched.
      return !asked.filtered || std::find(kept.begin(), kept.end(), type) != kept.end();
    };
    chosen = pick_idle_machine(t, who, avoid_spot, accepts);
    if (!chosen) {
      const auto markets = candidate_markets(fleet.settings, avoid_spot);
      // Stopped machines are considered only where on-demand machines may be bought.
      if (std::find(markets.begin(), markets.end(), Ec2Market::on_demand) != markets.end()) {
        chosen = pick_stopped_machine(t, who, accepts);
        stopped = chosen.has_value();
      }
    }
    if (chosen) {
      Ec2Machine& m = t.machines.at(*chosen);
      // A placeholder that keeps other callers off the machine while the lock is released and the
      // lease ID does not exist yet.
      m.holder = "taking";
      m.last_used = now_secs();
    }
  }
  bool launched = false;
  if (!chosen) {
    HX_ASSIGN(Ec2Machine m, launch_machine(fleet, who, avoid_spot, asked.filtered ? asked.size : std::nullopt, need.secs));
    std::lock_guard g(t.mu);
    if (auto it = t.machines.find(m.id); it != t.machines.end()) it->second.holder = "taking";
    chosen = m.id;
    launched = true;
  }
  const std::string id = *chosen;
  if (stopped) {
    const Ec2Api api = region_client(fleet.client, machine_region(fleet, id));
    if (auto started = ec2_instance_action(api, "start-instances", {id}); !started) {
      std::lock_guard g(t.mu);
      if (auto it = t.machines.find(id); it != t.machines.end()) {
        // The claim is undone, so the machine is not left held by a job that never got it, and the
        // reason stays in `loss`.
        it->second.holder.reset();
        it->second.loss = fmt::format("it would not start: {}", started.error().to_string());
      }
      return fail(Error(started.error()).context(fmt::format("{}: starting a machine failed", fleet.name)));
    }
    std::lock_guard g(t.mu);
    if (auto it = t.machines.find(id); it != t.machines.end()) {
      // The machine has to boot again. Clearing both fields makes the lease below register as not
      // ready, which needs state 1 and `ready` together.
      it->second.state = 0;
      it->second.ready = false;
      open_booking(t.facts, id, now_secs());
    }
    note(fleet.name, fmt::format("started {} again", id));
  } else if (!launched) {
    // Starts as true so that a machine that has left the table in the meantime is not tagged.
    bool had_tenant = true;
    {
      std::lock_guard g(t.mu);
      // Comes before the new tenant is written, so the waiting time is charged while the entry
      // still shows the tenant it had.
      charge_idle(t, id, now_secs(), "waiting for a job");
      if (auto it = t.machines.find(id); it != t.machines.end()) {
        had_tenant = it->second.tenant.has_value();
        it->second.tenant = who;
      }
    }
    // The tag is set only when the machine first gets a tenant. A failure is just noted, and the
    // job goes on.
    if (!had_tenant)
      if (auto tagged = create_tags(region_client(fleet.client, machine_region(fleet, id)), id,
                                    {{"halvorix:tenant", std::string(tenant)}});
          !tagged)
        note(fleet.name, fmt::format("tagging {} for its tenant: {}", id, tagged.error().to_string()));
  }
  std::lock_guard g(t.mu);
  // Looked up anew, since the table may have changed while the lock was released.
  auto it = t.machines.find(id);
  if (it == t.machines.end()) return fail("{}: machine {} is gone", fleet.name, id);
  Ec2Machine& m = it->second;
  const uint64_t now = now_secs();
  Lease lease;
  lease.id = ec2_lease_id(id, tenant, job, be_detail::lease_counter.fetch_add(1), now, m.region);
  lease.dir = ec2_lease_dir(fleet.entry, tenant, job);
  register_lease(lease.id, Ec2LeaseEntry{std::nullopt, std::chrono::steady_clock::now(), m.state == 1 && m.ready});
  m.holder = lease.id;
  m.last_used = now;
  return lease;
}

// Ties a lease known only by its ID to its machine again. A machine missing from the table is
// first looked up at the provider in the region the ID names. If that fails, the lease is still
// registered, but no holder is set.
void Ec2Backend::reconcile(std::string_view lease_id) {
  const std::string id = lease_instance_id(lease_id);
  auto table = fleet_table(fleet);
  bool known;
  {
    std::lock_guard g(table->mu);
    known = table->machines.contains(id);
  }
  if (!known) (void)adopt_by_id(fleet, id, lease_region(lease_id));
  std::lock_guard g(table->mu);
  if (auto it = table->machines.find(id); it != table->machines.end()) {
    it->second.holder = std::string(lease_id);
    it->second.last_used = now_secs();
  }
  // Leaves the entry of an already registered lease alone, so a repeated call does not reset it.
  register_lease_if_absent(lease_id, Ec2LeaseEntry{0, std::chrono::steady_clock::now(), true});
}

void Ec2Backend::adopt(const Lease& lease) { reconcile(lease.id); }

void Ec2Backend::release(const Lease& lease) {
  const std::string id = lease_instance_id(lease.id);
  forget_lease(lease.id);
  auto table = fleet_table(fleet);
  Ec2Machine copy;
  {
    std::lock_guard g(table->mu);
    auto it = table->machines.find(id);
    if (it == table->machines.end()) return;
    Ec2Machine& m = it->second;
    // Clears only its own claim, so a late release does not drop the holder that another lease has
    // set since.
    if (m.holder == lease.id) m.holder.reset();
    m.last_used = m.idle_since = now_secs();
    // The copy serves the steps below, which talk to the provider or the machine and must not hold
    // the lock.
    copy = m;
    charge_idle(*table, id, now_secs(), "after its job");
    save_fleet_facts(*table);
  }
  // A machine that is lost or about to be taken back is ended instead of kept for reuse; a
  // recorded loss is the reason given before a notice.
  if (copy.loss || copy.notice) {
    (void)terminate_machine(fleet, id, copy.loss ? *copy.loss : *copy.notice);
    return;
  }
  if (copy.state == 1 && copy.ready) {
    // Only a machine that is up can be reached for the release over SSH.
    MachineBackend mb = machine_ssh_backend(fleet, copy);
    mb.release(Lease{lease.id, lease.dir});
  }
}

std::vector<BackendEvent> Ec2Backend::take_events() {
  auto table = fleet_table(fleet);
  std::vector<Ec2Overhead> taken;
  {
    std::lock_guard g(table->mu);
    // The swap empties the list, so each charge is handed out once. Saving the emptied list keeps
    // a restart from reporting it again; the caller must therefore keep what it gets.
    taken.swap(table->facts.overhead);
    if (!taken.empty()) save_fleet_facts(*table);
  }
  std::vector<BackendEvent> out;
  out.reserve(taken.size());
  for (Ec2Overhead& o : taken) {
    BackendEvent e;
    switch (o.charge) {
      case OverheadCharge::idle: e.kind = "idle"; break;
      case OverheadCharge::storage: e.kind = "storage"; break;
      case OverheadCharge::address: e.kind = "address"; break;
      case OverheadCharge::transfer: e.kind = "transfer"; break;
    }
    e.text = std::move(o.what);
    e.tenant = std::move(o.tenant);
    e.from = o.from;
    e.to = o.to;
    e.cost = o.cost;
    out.push_back(std::move(e));
  }
  return out;
}

// Running work.

Result<RunResult> Ec2Backend::run_cancellable(const RunRequest& req, const seam::Cancel& cancel) {
  // The lease ID is passed apart from the request because a probe run's own name does not tell its
  // machine.
  auto on_machine = [&](std::string_view lease_id) {
    RunRequest r = req;
    return run_check_on_machine(fleet, lease_id, cancel, false, [&](MachineBackend& mb, const seam::Cancel& flag) {
      return mb.run_cancellable(r, flag);
    });
  };
  if (req.name.find('|') != std::string::npos) return on_machine(req.name);

  // Work without a lease (what the backend's machines have) runs on one
  // shared probe machine, launched for it when there is none.
  ensure_listed();
  auto table = fleet_table(fleet);
  const std::string key = machine_table_key(fleet.name, fleet.settings, install_of(fleet));
  auto probes = be_detail::probe_state(key);
  std::string id;
  {
    // Held until the run is counted, launch included. Otherwise two runs starting together could
    // each launch a machine.
    std::unique_lock ps(probes->mu);
    std::optional<std::string> found;
    {
      std::lock_guard g(table->mu);
      // A machine that already runs probes is shared, unless it has notice of being taken back.
      for (const auto& [mid, n] : probes->runs)
        if (auto it = table->machines.find(mid); it != table->machines.end() && !it->second.notice) {
          found = mid;
          break;
        }
      if (!found) {
        const Ec2Machine* best = nullptr;
        // Compared from left to right: a machine without a tenant first, then a ready one, then
        // the one idle since the latest time. On a full tie the later one in the walk wins,
        // through `>=`.
        auto rank = [](const Ec2Machine& x) { return std::tuple(!x.tenant.has_value(), x.ready, x.idle_since); };
        for (const Ec2Machine* m : early_state_machines(
                 table->machines, {&Ec2Machine::holder, &Ec2Machine::notice, &Ec2Machine::loss}))
          if (!best || rank(*m) >= rank(*best)) best = m;
        if (best) {
          found = best->id;
          // The request's name becomes the holder, which keeps jobs off the machine. It has no
          // '|', so lease_dir_of finds no work dir in it.
          table->machines.at(best->id).holder = req.name;
        }
      }
      if (found) table->machines.at(*found).last_used = now_secs();
    }
    if (!found) {
      std::optional<Need> size;
      if (!be_detail::lists_types(fleet.settings)) size = Need{be_detail::rounded_bytes(fleet.entry.memory_gb), 0};
      // A failed launch returns before the run is counted, so the probe state stays as it was.
      HX_ASSIGN(Ec2Machine m, launch_machine(fleet, std::nullopt, false, size, 0));
      {
        std::lock_guard g(table->mu);
        if (auto it = table->machines.find(m.id); it != table->machines.end()) {
          it->second.holder = req.name;
          it->second.last_used = now_secs();
        }
      }
      note(fleet.name, fmt::format("launched {} to probe what the backend's machines have", m.id));
      found = m.id;
    }
    id = *found;
    ++probes->runs[id];
  }
  // Puts the instance before the bar, as in a lease ID. No lock is held while the work runs.
  auto result = on_machine(fmt::format("{}|{}", id, req.name));
  {
    std::lock_guard ps(probes->mu);
    auto it = probes->runs.find(id);
    // Other runs remain, so only the count drops and the machine stays held. The last run, at
    // count 1, erases the entry and frees the machine for jobs.
    if (it != probes->runs.end() && it->second >= 2) {
      --it->second;
    } else {
      if (it != probes->runs.end()) probes->runs.erase(it);
      std::lock_guard g(table->mu);
      if (auto m = table->machines.find(id); m != table->machines.end()) {
        m->second.holder.reset();
        m->second.idle_since = m->second.last_used = now_secs();
      }
    }
  }
  return result;
}

Result<RunResult> Ec2Backend::run_with_sink(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink) {
  auto r = run_cancellable(req, cancel);
  // The sink gets the whole output once, after the work has ended, and nothing when the run fails.
  if (r && sink) sink(r->output);
  return r;
}

// The request's name must be a lease ID; unlike run_cancellable there is no shared probe machine
// to fall back on.
Result<RunResult> Ec2Backend::run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                                        const CheckContext& check) {
  return run_check_on_machine(fleet, req.name, cancel, true, [&](MachineBackend& mb, const seam::Cancel& flag) {
    return mb.run_check(req, flag, sink, check);
  });
}

Result<RunResult> Ec2Backend::probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                                    std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) {
  const std::string id = lease_instance_id(slot.lease.id);
  auto ready = bring_up_machine(fleet, id);
  if (!ready)
    return fail(run_left_nothing(fmt::format("{}: its machine is not there: {}", fleet.name, ready.error().to_string())));
  auto table = fleet_table(fleet);
  // Must be matched by the -1 below; a return added between the two would leave the run counted
  // for good.
  adjust_runs(*table, id, +1, now_secs());
  // The probe listens to this flag and not to the caller's. The watch is given both, so it can
  // stop the probe for the caller or for reasons of its own.
  seam::Cancel flag = seam::new_cancel();
  RunWatch watch = start_run_watch(fleet, *ready, cancel, flag);
  MachineBackend mb = machine_ssh_backend(fleet, *ready);
  auto result = mb.probe(slot, run_dir, limit_secs, quiet_secs, flag);
  // The watch ends before the result is judged, because its notice is part of what
  // judge_machine_loss weighs.
  const auto notice = stop_run_watch(watch);
  adjust_runs(*table, id, -1, now_secs());
  if (result) judge_machine_loss(fleet, id, *result, notice, slot.lease.id, false);
  return result;
}

Result<std::optional<PruneReport>> Ec2Backend::prune_disk(const PruneRequest& req) {
  if (req.work_dir.empty()) return std::nullopt;
  // The machine is the one whose lease gave the job this work dir.
  std::optional<std::string> id;
  {
    auto table = fleet_table(fleet);
    std::lock_guard g(table->mu);
    for (const auto& [mid, m] : table->machines)
      if (m.holder && be_detail::lease_dir_of(fleet.entry, *m.holder) == req.work_dir) {
        id = mid;
        break;
      }
  }
  if (!id) return std::nullopt;
  auto ready = bring_up_machine(fleet, *id);
  // A machine that is not ready becomes a line in the report, not an error, so the caller's
  // pruning can go on.
  if (!ready)
    return std::optional<PruneReport>(
        PruneReport{{fmt::format("{}: its machine is not ready: {}", fleet.name, ready.error().to_string())}});
  MachineBackend mb = machine_ssh_backend(fleet, *ready);
  return mb.prune_disk(req);
}

Result<std::optional<std::string>> Ec2Backend::prepare_clone(const RunRequest& place, std::string_view clone,
                                                             const std::vector<std::string>& commits) {
  // The request's name stands in as the lease ID, so it must be one; the result is the directory
  // that the delivery gives back.
  HX_ASSIGN(std::string dir, deliver_to_machine(fleet, Lease{place.name, place.dir}, clone, commits));
  return std::optional<std::string>(std::move(dir));
}

Status Ec2Backend::test_connection() {
  HX_TRY(ec2_credentials(fleet.client, fleet.name));
  Status called = ok();
  // One describe call proves that the key works. Which one depends on the settings: the regions,
  // the named subnets, or the subnets tagged for this install.
  if (fleet.settings.regions) {
    auto r = describe_regions(fleet.client);
    if (!r) called = fail(r.error());
  } else if (!fleet.settings.subnets.empty()) {
    auto r = describe_subnets_by_id(fleet.client, fleet.settings.subnets);
    if (!r) called = fail(r.error());
  } else {
    auto r = describe_install_subnets(fleet.client, "halvorix:install", install_of(fleet));
    if (!r) called = fail(r.error());
  }
  if (!called) {
    const Error& e = called.error();
    if (const Ec2Refused* refused = ec2_refusal(e)) {
      // The payload lets a caller tell a refused key from other failures without reading the text.
      if (is_credential_error(refused->code)) {
        Error said(fmt::format("{}: {}", refused->code, refused->said));
        said.set_payload(config::KeyRefused{said.to_string()});
        return fail(std::move(said));
      }
      // The key itself was accepted but lacks rights, so the message points to its policy.
      if (refused->code == "AccessDenied" || refused->code == "UnauthorizedOperation" ||
          refused->code == "AccessDeniedException")
        return fail("{}: the key's policy does not allow this ({}): give its IAM user the policy in the setup text",
                    fleet.name, e.to_string());
    }
    return fail(Error(e).context(fmt::format("{}: reaching the provider", fleet.name)));
  }
  // Comes last, so a problem with the provider or the key's rights is reported before one with the
  // SSH key.
  if (auto key = machines_ssh_key(fleet); !key)
    return fail(Error(key.error()).context(fmt::format("{}: the machines' ssh key", fleet.name)));
  return ok();
}

Result<Bill> Ec2Backend::bill(uint64_t start, uint64_t end) {
  return ec2_bill(fleet.client, install_of(fleet), fleet.name, start, end);
}

}  // namespace halvorix::exec
