/*
 * Ranks the places where a machine could be started. For each allowed market, `pool_candidates`
 * crosses regions, instance types and subnets, and estimates start time and cost from the recorded
 * facts, falling back on round-trip time and defaults where nothing was measured. Each market's
 * group is sorted by itself and appended, so the market order outranks cost.
 */
#include "exec/adapters/ec2_fleet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "exec/chooser_numbers.hpp"

namespace halvorix::exec {

namespace detail_ec2_fleet {

struct Made {
  uint64_t seq = 0;
  PoolCandidate c;
};

// Pools not known to lack capacity come first, then those with a known price, then the lower
// expected cost. Creation order settles ties and also orders the unpriced pools, whose cost of 0
// says nothing.
bool made_before(const Made& a, const Made& b) {
  if (a.c.no_capacity != b.c.no_capacity) return !a.c.no_capacity;
  const bool pa = a.c.price_per_hour > 0, pb = b.c.price_per_hour > 0;
  if (pa != pb) return pa;
  if (pa && pb) {
    const int o = total_compare(a.c.expected_cost, b.c.expected_cost);
    if (o != 0) return o < 0;
  }
  return a.seq < b.seq;
}

template <class T>
const T* find(const std::map<std::string, T>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace detail_ec2_fleet

std::string pool_key(std::string_view instance_type, std::string_view place) {
  return fmt::format("{}@{}", instance_type, place);
}

std::optional<std::pair<uint64_t, uint32_t>> type_size(const FleetFacts& facts, std::string_view instance_type) {
  const std::string key(instance_type);
  const auto* memory = detail_ec2_fleet::find(facts.memory, key);
  const auto* vcpus = detail_ec2_fleet::find(facts.vcpus, key);
  if (!memory || !vcpus) return std::nullopt;
  return std::pair{memory->first, vcpus->first};
}

// Treats the prior as one extra hour of observation, so a pool with little exposure stays near it.
// With 2 interruptions in 10800 seconds and a prior of 0.1, the rate is 2.1 / 4 = 0.525 per hour.
double pool_interruption_rate(const Ec2Pool* pool, double prior_per_hour) {
  if (!pool) return prior_per_hour;
  return (static_cast<double>(pool->interruptions) + prior_per_hour) / (1 + pool->exposure_secs / 3600);
}

std::vector<Ec2Market> candidate_markets(const config::Settings& s, bool avoid_spot) {
  switch (s.market) {
    case config::Market::on_demand: return {Ec2Market::on_demand};
    case config::Market::spot:
      // Spot is the only market allowed here, so avoiding it leaves no candidates.
      if (avoid_spot) return {};
      return {Ec2Market::spot};
    case config::Market::both:
      if (avoid_spot) return {Ec2Market::on_demand};
      return {Ec2Market::spot, Ec2Market::on_demand};
  }
  return {};
}

std::vector<Ec2Market> all_markets(const config::Settings& s) { return candidate_markets(s, false); }

std::vector<PoolCandidate> pool_candidates(const FleetPlaces& places, const FleetFacts& facts,
                                           const config::Settings& s, const std::vector<std::string>& instance_types,
                                           bool avoid_spot, double job_secs, double default_start_secs) {
  using namespace detail_ec2_fleet;
  const double cap = s.max_spot_price.price.value_or(std::numeric_limits<double>::infinity());
  // Very short jobs are costed as one minute.
  const double job = std::max(job_secs, 60.0);
  std::vector<PoolCandidate> out;
  for (const Ec2Market market : candidate_markets(s, avoid_spot)) {
    const bool spot = market == Ec2Market::spot;
    std::vector<Made> group;
    for (const std::string& region : places.regions) {
      const auto* subnets = find(places.subnets_by_region, region);
      if (!subnets) continue;
      const auto* rtt_entry = find(facts.rtt, region);
      const double rtt = rtt_entry ? rtt_entry->first : 0;
      const double* deliver_entry = find(facts.deliver_secs, region);
      const double deliver = deliver_entry ? *deliver_entry : 10 * rtt;
      for (const std::string& type : instance_types) {
        for (const Ec2Subnet& subnet : *subnets) {
          // Pool facts are kept per zone, so subnets in one zone share them; on-demand prices are
          // kept per region.
          const Ec2Pool* pool = find(facts.pools, pool_key(type, subnet.zone));
          double price = 0;
          if (spot) {
            price = pool ? pool->spot_per_hour : 0;
            // An unknown price is 0 and passes the cap; sorting then puts it behind priced pools.
            if (price > cap) continue;
          } else if (const auto* od = find(facts.on_demand, pool_key(type, region))) {
            price = od->first;
          }
          // With a round trip of 0.1 and a default start of 30, an unmeasured launch takes 34
          // seconds, and delivery adds 1.
          const double launch = pool && pool->launches > 0 ? pool->launch_secs : 40 * rtt + default_start_secs;
          const double start = launch + deliver;
          const double t = job + start;
          PoolCandidate c{type, region, subnet.id, subnet.zone, price, start, 0, price * t / 3600, spot, false};
          if (spot) {
            const double rate = pool_interruption_rate(pool, s.prior_interruptions_per_hour);
            c.interruptions_per_hour = rate;
            // Raises the plain cost by 1.5 times the chance of an interruption during the run. At
            // 0.10 per hour, 3600 seconds and a rate of 0.1, that chance is about 0.095 and the
            // cost about 0.114.
            c.expected_cost = price * t / 3600 * (1 + 1.5 * (1 - std::exp(-rate * t / 3600)));
            c.no_capacity = pool && pool->no_capacity;
          }
          group.push_back(Made{group.size(), std::move(c)});
        }
      }
    }
    std::stable_sort(group.begin(), group.end(), made_before);
    for (Made& m : group) out.push_back(std::move(m.c));
  }
  return out;
}

}  // namespace halvorix::exec
