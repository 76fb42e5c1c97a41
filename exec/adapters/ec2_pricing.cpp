/*
 * Derives prices, start-up times, candidate places and spot decisions for a backend from its
 * settings and the fleet facts passed in. backend_instance_types builds the type list that feeds
 * both the capacity view and zazo_for; zazo_for drops types too small for the job and has
 * pool_candidates rank the rest. expected_start_secs and spot_fit_for_job then act on the first
 * candidate alone. The facts are read without locking, so a caller passing a shared table's facts
 * must hold that table's mutex, as refresh_catalog does.
 */
#include "exec/adapters/ec2_pricing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/ec2_queries.hpp"

namespace halvorix::exec {

namespace detail_ec2_pricing {

// The types the settings name for the backend's size.
std::vector<std::string> size_types(const config::Backend& b) {
  return config::instance_types_for_size(ec2_settings_of(b).instance_types, config::backend_size(b));
}

// The settings name no instance type of their own for this size (only
// families, or nothing).
bool names_no_types(const config::Backend& b) { return size_types(b).empty(); }

double start_figure(const config::Backend& b) { return b.start_latency_secs.value_or(90); }

// The size a job asks by the backend's memory, when the settings name no
// types.
std::optional<Need> memory_request(const config::Backend& b) {
  // Written as !(x > 0) so that NaN is turned away too; it would slip past a `<= 0` test and reach
  // the integer cast.
  if (!names_no_types(b) || !(b.memory_gb > 0)) return std::nullopt;
  // Gigabytes here are decimal: 16 becomes 16000000000 bytes. The 0 asks nothing of the vCPUs.
  return Need{static_cast<uint64_t>(b.memory_gb * 1e9), 0};
}

}  // namespace detail_ec2_pricing

const config::Settings& ec2_settings_of(const config::Backend& b) {
  // Static, so the reference returned for a backend without settings stays valid after the call.
  static const config::Settings none;
  return b.provider ? *b.provider : none;
}

double hourly_price(const config::Backend& b, const FleetFacts& facts, bool spot, std::string_view instance_type,
                    std::string_view zone, std::string_view region) {
  double on_demand = 0;
  const config::Settings& s = ec2_settings_of(b);
  // On-demand prices are keyed by region, spot prices further down by zone. With neither a fact
  // nor a settings price, 0.02 a minute gives 1.20 an hour.
  if (auto it = facts.on_demand.find(pool_key(instance_type, region)); it != facts.on_demand.end())
    on_demand = it->second.first;
  else if (auto p = s.on_demand_prices.find(std::string(instance_type)); p != s.on_demand_prices.end())
    on_demand = p->second;
  else
    on_demand = config::backend_price_per_min(b) * 60;
  // A pool that is unknown or holds a price of 0 falls through to the on-demand figure, so a
  // missing reading is not itself taken as a price.
  if (spot)
    if (auto it = facts.pools.find(pool_key(instance_type, zone)); it != facts.pools.end() && it->second.spot_per_hour > 0)
      return it->second.spot_per_hour;
  return on_demand;
}

std::vector<std::string> backend_instance_types(const config::Backend& b, const FleetFacts& facts) {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const std::string& t : detail_ec2_pricing::size_types(b)) add(t);
  for (const std::string& family : config::instance_type_families(ec2_settings_of(b).instance_types))
    if (auto it = facts.families.find(family); it != facts.families.end())
      for (const std::string& t : it->second.first) add(t);
  return out;
}

std::vector<PoolCandidate> zazo_for(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts,
                                    bool avoid_spot, const std::optional<Need>& size, double job_secs) {
  std::vector<std::string> types = backend_instance_types(b, facts);
  if (size && (size->vcpus > 0 || size->memory > 0))
    std::erase_if(types, [&](const std::string& t) {
      // A type whose size is not in the facts is dropped once a size is asked. With 8 vCPUs and
      // 32e9 bytes asked, a type of 8 and 34e9 stays and one of 4 and 34e9 goes.
      const auto known = type_size(facts, t);
      return !known || known->first < size->memory || known->second < size->vcpus;
    });
  return pool_candidates(places, facts, ec2_settings_of(b), types, avoid_spot, job_secs,
                         detail_ec2_pricing::start_figure(b));
}

double expected_start_secs(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts) {
  const std::vector<PoolCandidate> c = zazo_for(b, places, facts, false, detail_ec2_pricing::memory_request(b), 0);
  if (!c.empty()) return c.front().start_secs;
  return detail_ec2_pricing::start_figure(b);
}

std::optional<SpotFit> spot_fit_for_job(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts,
                                        const JobNeed& job) {
  const config::Settings& s = ec2_settings_of(b);
  const std::vector<Ec2Market> markets = all_markets(s);
  if (std::find(markets.begin(), markets.end(), Ec2Market::spot) == markets.end()) return std::nullopt;
  std::optional<Need> size;
  if (job.need) {
    size = *job.need;
    // The job's own memory figure can only raise the ask: a need of 8e9 with 16e9 in job.memory
    // asks 16e9.
    size->memory = std::max(size->memory, job.memory);
  } else {
    size = detail_ec2_pricing::memory_request(b);
  }
  const std::vector<PoolCandidate> c = zazo_for(b, places, facts, false, size, job.secs);
  if (c.empty()) return std::nullopt;
  const PoolCandidate& best = c.front();
  std::optional<double> rate;
  double hours = 0;
  // Without pool facts the rate stays none and the hours 0, and the rule below still decides.
  // Exposure of 7200 seconds counts as 2 hours.
  if (auto it = facts.pools.find(pool_key(best.instance_type, best.zone)); it != facts.pools.end()) {
    rate = pool_interruption_rate(&it->second, s.prior_interruptions_per_hour);
    hours = it->second.exposure_secs / 3600;
  }
  if (std::shared_ptr<ChoiceBrain> brain = current_brain()) return brain->spot_fit(job.p90, rate, hours);
  return default_spot_fit(job.p90, rate, hours);
}

CapacityView capacity_view(const config::Backend& b, const std::vector<std::string>& regions,
                           const FleetFacts& facts, uint64_t now) {
  return fleet_capacity(ec2_settings_of(b), regions, backend_instance_types(b, facts), facts, b.capacity, now);
}

std::string no_type_text(uint32_t vcpus, uint64_t memory_bytes) {
  // Divides by 1e9, matching memory_request: 17179869184 bytes reads as 17.2 GB.
  return fmt::format("no type it launches has {} vCPUs and {:.1f} GB of memory (as described)", vcpus,
                     static_cast<double>(memory_bytes) / 1e9);
}

bool region_priced(const std::map<std::string, double>& prices, std::string_view region) {
  auto it = prices.find(std::string(region));
  return it != prices.end() && it->second > 0;
}

bool name_accepted(bool checked, const std::vector<std::string>& names, std::string_view name) {
  return !checked || std::find(names.begin(), names.end(), name) != names.end();
}

bool machine_gone(std::string_view region, std::string_view id, uint64_t launched, const std::set<std::string>& regions,
                  const std::set<std::string>& ids, uint64_t now) {
  // An ID missing from a region that was not listed proves nothing. The 60 seconds cover a new
  // machine that the listing may not show yet: one launched at 1000 can count as gone from 1061
  // on.
  return regions.contains(std::string(region)) && !ids.contains(std::string(id)) && launched + 60 < now;
}

bool refresh_due(const std::map<std::string, uint64_t>& a, const std::map<std::string, uint64_t>& b,
                 const std::string& key, uint64_t now) {
  for (const auto* m : {&a, &b}) {
    auto it = m->find(key);
    // Testing now > it->second first keeps the unsigned subtraction from wrapping when the stored
    // time is ahead of the clock; such a time is not due. An age of exactly 86400 is not due
    // either.
    if (it == m->end() || (now > it->second && now - it->second > 86400)) return true;
  }
  return false;
}

std::optional<std::tuple<std::string, std::string, std::string>> record_with_first(
    const std::vector<std::tuple<std::string, std::string, std::string>>& records, std::string_view first) {
  for (const auto& r : records)
    if (std::get<0>(r) == first) return r;
  return std::nullopt;
}

}  // namespace halvorix::exec
