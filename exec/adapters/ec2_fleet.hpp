#pragma once
// What the EC2 backend learns about its account and regions while it runs
// (the fleet facts: pools, prices, quotas, type sizes), and the places a
// machine could start for a job, ranked by the price, start-up time and
// risk of being taken back that those facts give.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/ec2_settings.hpp"

namespace halvorix::exec {

// One capacity pool (an instance type in an availability zone).
struct Ec2Pool {
  uint32_t launches = 0;      // launches whose time to ready was measured
  double launch_secs = 0;     // smoothed seconds from launch to ready
  double exposure_secs = 0;   // seconds its interruptible machines have run
  uint32_t interruptions = 0; // interruptible machines the provider took back
  double spot_per_hour = 0;   // last read spot price, dollars an hour
  uint64_t spot_at = 0;       // when it was read
  bool no_capacity = false;   // the provider last refused a launch for lack of capacity
  friend bool operator==(const Ec2Pool&, const Ec2Pool&) = default;
};

// How far each overhead charge of a machine has been booked.
struct Ec2Booked {
  uint64_t compute = 0, storage = 0, address = 0;
  friend bool operator==(const Ec2Booked&, const Ec2Booked&) = default;
};

enum class OverheadCharge : uint8_t { idle, storage, address, transfer };

struct Ec2Overhead {
  std::optional<std::string> tenant;
  OverheadCharge charge = OverheadCharge::idle;
  uint64_t from = 0, to = 0;
  uint64_t cost = 0;  // millionths of a dollar, rounded up
  std::string what;
  friend bool operator==(const Ec2Overhead&, const Ec2Overhead&) = default;
};

// A value and the time it was read.
template <class T>
using Dated = std::pair<T, uint64_t>;

// The fleet facts of one machine table. Keys: pools "{type}@{zone}",
// on-demand prices "{type}@{region}", quotas and limits "{region}|{code}".
struct FleetFacts {
  std::map<std::string, Ec2Pool> pools;
  std::map<std::string, Dated<double>> on_demand;
  double reuse_secs = 0;
  std::map<std::string, Dated<double>> rtt;
  std::map<std::string, double> deliver_secs;
  std::map<std::string, Dated<double>> quotas;
  std::map<std::string, Dated<std::string>> quota_errors;
  std::map<std::string, std::tuple<uint32_t, std::string, uint64_t>> limits;
  std::map<std::string, Dated<uint32_t>> vcpus;
  std::map<std::string, Dated<uint64_t>> memory;  // bytes
  std::map<std::string, Dated<std::vector<std::string>>> families;
  std::map<std::string, Ec2Booked> booked;
  std::map<std::string, Dated<double>> storage;
  std::map<std::string, Dated<double>> address;
  std::vector<Ec2Overhead> overhead;
  friend bool operator==(const FleetFacts&, const FleetFacts&) = default;
};

// "{}@{}": a pool (type and zone) or an on-demand price (type and region).
std::string pool_key(std::string_view instance_type, std::string_view place);

// The memory in bytes and the vCPUs of a type, when both are known.
std::optional<std::pair<uint64_t, uint32_t>> type_size(const FleetFacts& facts, std::string_view instance_type);

// Interruptions an hour of a spot pool: (interruptions + prior) / (1 +
// exposure hours); the prior for a pool never seen.
double pool_interruption_rate(const Ec2Pool* pool, double prior_per_hour);

enum class Ec2Market : uint8_t { on_demand = 0, spot = 1 };

// The markets a job may be placed in, in the order they are tried: spot
// first when the settings prefer it, never spot when `avoid_spot`.
std::vector<Ec2Market> candidate_markets(const config::Settings& s, bool avoid_spot);
std::vector<Ec2Market> all_markets(const config::Settings& s);

// A subnet of a region and its availability zone.
struct Ec2Subnet {
  std::string id;
  std::string zone;
  friend bool operator==(const Ec2Subnet&, const Ec2Subnet&) = default;
};

// The places a machine table knows of: the regions last listed and each
// region's subnets, as the table keeps them.
struct FleetPlaces {
  std::vector<std::string> regions;
  std::map<std::string, std::vector<Ec2Subnet>> subnets_by_region;
};

// One possible place for a machine.
struct PoolCandidate {
  std::string instance_type;
  std::string region;
  std::string subnet;
  std::string zone;
  double price_per_hour = 0;  // 0 when unknown
  double start_secs = 0;      // launch plus delivery
  double interruptions_per_hour = 0;
  double expected_cost = 0;   // dollars, rerun risk included
  bool spot = false;
  bool no_capacity = false;
  friend bool operator==(const PoolCandidate&, const PoolCandidate&) = default;
};

// The candidates of each market of `candidate_markets` in turn, each
// market's sorted: places with capacity first, priced before unpriced, then
// by expected cost, then in the order they were made.
std::vector<PoolCandidate> pool_candidates(const FleetPlaces& places, const FleetFacts& facts,
                                           const config::Settings& s, const std::vector<std::string>& instance_types,
                                           bool avoid_spot, double job_secs, double default_start_secs);

}  // namespace halvorix::exec
