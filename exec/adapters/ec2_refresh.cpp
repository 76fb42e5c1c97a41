/*
 * Reads an EC2 backend's catalogue into the shared MachineTable, and lists or touches its machines
 * with one thread per region or machine. refresh_catalog settles the regions, then the families'
 * types, then the type sizes, and last runs refresh_region for every region at once and saves the
 * facts. The table's mutex guards the reads and writes of the table but is let go before requests
 * to the API, so slow calls do not hold up other threads. ensure_listed puts the first listing of
 * a table behind a lock of its own and may run refresh_catalog first.
 */
#include "exec/adapters/ec2_refresh.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "config/ec2_queries.hpp"
#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_pricing.hpp"
#include "exec/adapters/ec2_tend.hpp"

namespace halvorix::exec {

namespace detail_ec2_refresh {

// All three limits are in seconds: a day, ten minutes and six hours.
constexpr uint64_t kDay = 86400;
constexpr uint64_t kSpot = 600;
constexpr uint64_t kQuota = 21600;

template <class M>
std::optional<uint64_t> at_of(const M& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second.second;
}

}  // namespace detail_ec2_refresh

bool fact_fresh(std::optional<uint64_t> stored_at, std::optional<uint64_t> now, uint64_t limit) {
  if (!stored_at) return false;
  if (!now) return true;
  // A stored time ahead of the clock counts as age 0 instead of wrapping around. With a limit of
  // 600, an age of 600 is fresh and 601 is not.
  const uint64_t age = *now > *stored_at ? *now - *stored_at : 0;
  return age <= limit;
}

void refresh_region(const RefreshContext& ctx, std::string_view region_view, const std::shared_ptr<MachineTable>& table,
                    const std::vector<std::string>& instance_types) {
  using namespace detail_ec2_refresh;
  const std::string region(region_view);
  const config::Settings& s = ec2_settings_of(*ctx.entry);
  const Ec2Api api = api_for_region(ctx.api, region);
  auto now = [&] { return ctx.clock(); };
  // A fact stored while the clock cannot be read gets time 0, so it counts as stale once the clock
  // works again.
  auto stamp = [&] { return ctx.clock().value_or(0); };
  MachineTable& t = *table;
  const bool wants_spot = s.market != config::Market::on_demand;
  const bool wants_on_demand = s.market != config::Market::spot;

  bool spot_fresh = false, subnets_stale = false, rtt_stale = false;
  {
    std::lock_guard g(t.mu);
    const auto n = now();
    for (const auto& type : instance_types) {
      // Pool keys are type@zone and a zone's name starts with its region, so the sorted map holds
      // the region's pools side by side: m5.large@us-east-1 finds m5.large@us-east-1a. One fresh
      // pool marks the region's spot prices fresh, since a single call below reads them for all
      // the types.
      const std::string prefix = fmt::format("{}@{}", type, region);
      for (auto it = t.facts.pools.lower_bound(prefix); it != t.facts.pools.end() && it->first.starts_with(prefix); ++it)
        spot_fresh = spot_fresh || fact_fresh(it->second.spot_at, n, kSpot);
    }
    // The read time counts only while the region has a subnet entry; refresh_catalog removes the
    // entries of regions no longer used, so a region that comes back is read again.
    subnets_stale = !fact_fresh(t.subnets_by_region.contains(region)
                                    ? std::optional<uint64_t>(t.subnets_read_at[region])
                                    : std::nullopt,
                                n, kDay);
    rtt_stale = !fact_fresh(at_of(t.facts.rtt, region), n, kDay);
  }

  if (subnets_stale) {
    Result<std::vector<Subnet>> got = std::vector<Subnet>{};
    if (!s.subnets.empty()) {
      got = subnets_by_id(api, s.subnets);
      if (got) {
        std::vector<Subnet> kept;
        // Puts the subnets in the settings' order and leaves out IDs the answer lacks: settings b,
        // a, x and an answer of a, b give b, a.
        for (const std::string& id : s.subnets)
          for (const Subnet& sn : *got)
            if (sn.id == id) {
              kept.push_back(sn);
              break;
            }
        got = std::move(kept);
      }
    } else {
      got = tagged_or_default_subnets(api, "halvorix:install", ctx.install_id);
    }
    if (!got) {
      // The old subnets and their read time stay, so the next refresh tries again.
      ctx.note(fmt::format("reading the subnets in {}: {}", region, got.error().to_string()));
    } else {
      std::lock_guard g(t.mu);
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const Subnet& sn : *got) {
        t.subnet_zones[sn.id] = sn.zone;
        pairs.emplace_back(sn.id, sn.zone);
      }
      // An empty answer is stored too, so a region without subnets is not asked again for a day.
      t.subnets_by_region[region] = std::move(pairs);
      t.subnets_read_at[region] = stamp();
    }
  }

  if (wants_spot && !spot_fresh) {
    auto prices = spot_prices(api, instance_types, stamp());
    if (!prices) {
      ctx.note(fmt::format("reading spot prices in {}: {}", region, prices.error().to_string()));
    } else {
      std::lock_guard g(t.mu);
      const uint64_t at = stamp();
      for (const auto& [key, price] : *prices) {
        // Creates the pool if it is new; only the price and its time change, so the pool's other
        // figures, such as its exposure, are kept.
        Ec2Pool& p = t.facts.pools[key];
        p.spot_per_hour = price;
        p.spot_at = at;
      }
    }
  }

  if (rtt_stale && s.regions && ctx.rtt_probe)
    if (auto secs = ctx.rtt_probe(region)) {
      std::lock_guard g(t.mu);
      t.facts.rtt[region] = {*secs, stamp()};
    }

  for (const std::string& code : quota_codes(s, instance_types)) {
    const std::string key = fmt::format("{}|{}", region, code);
    {
      std::lock_guard g(t.mu);
      const auto n = now();
      // A failed reading also holds for six hours, so a quota that cannot be read is not asked on
      // every refresh.
      if (fact_fresh(at_of(t.facts.quotas, key), n, kQuota) || fact_fresh(at_of(t.facts.quota_errors, key), n, kQuota))
        continue;
    }
    auto value = service_quota(api, code);
    std::lock_guard g(t.mu);
    if (value) {
      t.facts.quotas[key] = {*value, stamp()};
      t.facts.quota_errors.erase(key);
      t.facts.limits.erase(key);
    } else {
      t.facts.quota_errors[key] = {value.error().to_string(), stamp()};
    }
  }

  // A size that is NaN, infinite or not above 0 becomes 0, which skips the storage price.
  const double disk = std::isfinite(ctx.entry->disk_gb) && ctx.entry->disk_gb > 0 ? std::ceil(ctx.entry->disk_gb) : 0;
  bool storage_stale = false, address_stale = false;
  {
    std::lock_guard g(t.mu);
    storage_stale = !fact_fresh(at_of(t.facts.storage, region), now(), kDay);
    address_stale = !fact_fresh(at_of(t.facts.address, region), now(), kDay);
  }
  if (disk > 0 && storage_stale) {
    auto price = storage_price(api, "gp3");
    if (!price) {
      ctx.note(fmt::format("reading the disk storage price in {}: {}", region, price.error().to_string()));
    } else {
      std::lock_guard g(t.mu);
      t.facts.storage[region] = {*price, stamp()};
    }
  }
  if (address_stale) {
    auto price = public_ipv4_price(api);
    if (!price) {
      ctx.note(fmt::format("reading the public IPv4 address price in {}: {}", region, price.error().to_string()));
    } else {
      std::lock_guard g(t.mu);
      t.facts.address[region] = {*price, stamp()};
    }
  }

  if (wants_on_demand)
    for (const std::string& type : instance_types) {
      const std::string key = fmt::format("{}@{}", type, region);
      // hourly_price falls back on the settings' price when no fact is stored, so none is read for
      // such a type.
      if (s.on_demand_prices.contains(type)) continue;
      {
        std::lock_guard g(t.mu);
        if (fact_fresh(at_of(t.facts.on_demand, key), now(), kDay)) continue;
      }
      auto price = on_demand_price(api, type);
      if (!price) {
        ctx.note(fmt::format("reading the on-demand price of {} in {}: {}", type, region, price.error().to_string()));
      } else {
        std::lock_guard g(t.mu);
        t.facts.on_demand[key] = {*price, stamp()};
      }
    }
}

std::string regions_text(const config::Settings& s) {
  const auto regions = config::ec2_regions(s);
  if (!regions || regions->empty()) return "any";
  std::string out;
  for (const std::string& r : *regions) out += (out.empty() ? "" : ",") + r;
  return out;
}

void refresh_catalog(const RefreshContext& ctx, const std::shared_ptr<MachineTable>& table) {
  using namespace detail_ec2_refresh;
  if (!ec2_credentials(ctx.api, ctx.backend)) return;
  const config::Settings& s = ec2_settings_of(*ctx.entry);
  MachineTable& t = *table;
  auto stamp = [&] { return ctx.clock().value_or(0); };

  std::vector<std::string> regions;
  const auto named = config::ec2_regions(s);
  if (named) {
    regions = *named;
  } else {
    bool fresh = false;
    {
      std::lock_guard g(t.mu);
      fresh = !t.regions.empty() && fact_fresh(t.regions_listed_at, ctx.clock(), kDay);
      if (fresh) regions = t.regions;
    }
    if (!fresh) {
      auto listed = describe_regions(api_for_region(ctx.api, config::default_ec2_region(s)));
      // Held over the note below as well, so `note` must not need this mutex. A failed listing
      // falls back on the regions known before.
      std::lock_guard g(t.mu);
      if (!listed) {
        ctx.note(fmt::format("listing the regions: {}", listed.error().to_string()));
        regions = t.regions;
      } else {
        regions = config::drop_excluded_regions(*listed, s);
        std::sort(regions.begin(), regions.end());
        t.regions = regions;
        t.regions_listed_at = stamp();
      }
    }
  }
  {
    std::lock_guard g(t.mu);
    if (named) t.regions = regions;
    std::erase_if(t.subnets_by_region, [&](const auto& e) {
      return std::find(regions.begin(), regions.end(), e.first) == regions.end();
    });
  }

  // The default region is asked first and the others only until one answers, as a type's vCPUs and
  // memory do not depend on the region.
  std::vector<std::string> ask = {config::default_ec2_region(s)};
  ask.insert(ask.end(), regions.begin(), regions.end());

  std::vector<std::string> families;
  if (const auto* list = s.instance_types.list()) families = config::instance_families_without_dot(*list);
  for (const std::string& family : families) {
    {
      std::lock_guard g(t.mu);
      if (fact_fresh(at_of(t.facts.families, family), ctx.clock(), kDay)) continue;
    }
    bool found = false;
    for (const std::string& region : ask) {
      auto types = instance_types_of_family(api_for_region(ctx.api, region), family);
      if (!types || types->empty()) continue;
      std::lock_guard g(t.mu);
      const uint64_t at = stamp();
      std::vector<std::string> names;
      for (const auto& [name, info] : *types) {
        note_type_size(t.facts, name, info.vcpus, info.memory, at);
        names.push_back(name);
      }
      t.facts.families[family] = {std::move(names), at};
      found = true;
      break;
    }
    // No time is stored for the family, so the next refresh asks again; a list stored earlier
    // stays in use.
    if (!found) ctx.note(fmt::format("listing the types of family {}: none described in any region", family));
  }

  std::vector<std::string> types;
  std::vector<std::string> unsized;
  {
    std::lock_guard g(t.mu);
    // Must follow the family step, because families are expanded from the facts stored there.
    types = backend_instance_types(*ctx.entry, t.facts);
    const auto n = ctx.clock();
    for (const std::string& type : types)
      if (!fact_fresh(at_of(t.facts.vcpus, type), n, kDay) || !fact_fresh(at_of(t.facts.memory, type), n, kDay))
        unsized.push_back(type);
  }
  for (const std::string& type : unsized) {
    bool found = false;
    for (const std::string& region : ask) {
      auto described = describe_instance_types(api_for_region(ctx.api, region), {{"InstanceType.1", type}});
      if (!described) continue;
      auto it = described->find(type);
      if (it == described->end()) continue;
      std::lock_guard g(t.mu);
      note_type_size(t.facts, type, it->second.vcpus, it->second.memory, stamp());
      found = true;
      break;
    }
    if (!found) ctx.note(fmt::format("reading the vCPUs and memory of {}: not described in any region", type));
  }

  // The mutex must be free here: each region's thread takes it, and this call waits for all of
  // them.
  refresh_regions_parallel(regions, ctx, table, types);
  std::lock_guard g(t.mu);
  save_fleet_facts(t);
}

std::vector<std::pair<std::string, Result<std::vector<Ec2Instance>>>> list_regions_parallel(
    const std::vector<std::string>& regions, const Ec2Api& api, std::string_view install_id,
    std::string_view backend_name) {
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
  std::vector<std::optional<Result<std::vector<Ec2Instance>>>> results(regions.size());
  const TagPairs tags = {{"halvorix:install", std::string(install_id)}, {"halvorix:backend", std::string(backend_name)}};
  std::vector<size_t> places(regions.size());
  for (size_t i = 0; i < places.size(); ++i) places[i] = i;
  // A thread that fails loses its region's entry only.
  fan_out(places, [&](size_t i) {
    try {
      results[i] = describe_instances(api_for_region(api, regions[i]), tags, {});
    } catch (...) {
    }
  });
  std::vector<std::pair<std::string, Result<std::vector<Ec2Instance>>>> out;
  // A region that answered with an error keeps its entry; only one whose thread threw is left out:
  // if b of a, b and c throws, a and c remain.
  for (size_t i = 0; i < regions.size(); ++i)
    if (results[i]) out.emplace_back(regions[i], std::move(*results[i]));
  return out;
}

void touch_deadman_all(const std::vector<Ec2Machine>& machines, const MachineRun& run) {
  // `run` is called from several threads at once and must allow that.
  fan_out(machines, [&](const Ec2Machine& m) { run(m, kDeadmanTouch, std::chrono::seconds(30)); });
}

bool ensure_listed(const RefreshContext& ctx, const std::shared_ptr<MachineTable>& table, std::string_view table_key,
                   const std::function<bool()>& sync) {
  {
    std::lock_guard g(table->mu);
    if (table->listed_everywhere) return true;
  }
  // Shared by the whole process, so callers with the same table key wait on the same lock even
  // from different contexts.
  static std::mutex registry_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> sync_locks;
  std::shared_ptr<std::mutex> own;
  {
    std::lock_guard g(registry_lock);
    auto& slot = sync_locks[std::string(table_key)];
    if (!slot) slot = std::make_shared<std::mutex>();
    // Taking a copy lets the registry lock go before the wait, so a slow listing of one table does
    // not block others.
    own = slot;
  }
  std::lock_guard held(*own);
  bool no_subnets = false;
  {
    std::lock_guard g(table->mu);
    // Another caller may have finished the listing while this one waited.
    if (table->listed_everywhere) return true;
    no_subnets = table->subnets_by_region.empty();
  }
  if (no_subnets) refresh_catalog(ctx, table);
  // Runs with the table's own sync lock held and its mutex free. Nothing here sets
  // listed_everywhere: `sync` has to, or the next call lists again.
  return sync();
}

void refresh_regions_parallel(const std::vector<std::string>& regions, const RefreshContext& ctx,
                              const std::shared_ptr<MachineTable>& table,
                              const std::vector<std::string>& instance_types) {
  // The threads share ctx, so its clock, note and rtt_probe can be called concurrently.
  fan_out(regions, [&](const std::string& region) { refresh_region(ctx, region, table, instance_types); });
}

}  // namespace halvorix::exec
