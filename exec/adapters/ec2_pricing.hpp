#pragma once
// What the EC2 backend's larger parts ask of its settings and fleet facts:
// the hourly price of a machine, the expected start-up time, the instance
// types it may launch, the ranked places for a job, whether a job may run
// on a machine that can be taken back, the capacity view, and the small
// rules other parts are handed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/backend.hpp"
#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_fleet.hpp"
#include "exec/chooser_brain.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// The backend's EC2 settings (an empty record for a backend without them).
const config::Settings& ec2_settings_of(const config::Backend& b);

// Dollars an hour: the on-demand price the facts hold for "{type}@{region}",
// else the settings' `on_demand_prices` of the type, else 60 times the
// backend's price a minute; a spot machine the pool's spot price when above
// 0, else that on-demand price.
double hourly_price(const config::Backend& b, const FleetFacts& facts, bool spot, std::string_view instance_type,
                    std::string_view zone, std::string_view region);

// The types the settings give for the backend's size, then every type the
// facts list for each family the settings name (first occurrence wins).
std::vector<std::string> backend_instance_types(const config::Backend& b, const FleetFacts& facts);

// The ranked places for a job: the backend's types (only those the facts
// show to have the vCPUs and memory asked, when a size is asked), through
// the pool candidates with the backend's start figure.
std::vector<PoolCandidate> zazo_for(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts,
                                    bool avoid_spot, const std::optional<Need>& size, double job_secs);

// Seconds from launch to a ready machine: the first candidate's start, else
// the backend's `start_latency_secs`, else 90.
double expected_start_secs(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts);

// Whether a job may run on a machine that can be taken back, judged on the
// best spot place for its length (the installed brain's rule, else the
// built-in one); none when the settings allow no spot market or no place
// is found.
std::optional<SpotFit> spot_fit_for_job(const config::Backend& b, const FleetPlaces& places, const FleetFacts& facts,
                                        const JobNeed& job);

// The capacity view of the backend's types over the regions given (the
// machine table's).
CapacityView capacity_view(const config::Backend& b, const std::vector<std::string>& regions,
                           const FleetFacts& facts, uint64_t now);

// "no type it launches has {} vCPUs and {:.1} GB of memory (as described)".
std::string no_type_text(uint32_t vcpus, uint64_t memory_bytes);

// The small rules other parts of the backend are handed.
// A region counts when its price is above 0.
bool region_priced(const std::map<std::string, double>& prices, std::string_view region);
// A name is accepted when the check is off or the list holds it.
bool name_accepted(bool checked, const std::vector<std::string>& names, std::string_view name);
// A machine is gone when its region was listed, its ID was not, and it was
// launched more than 60 seconds ago.
bool machine_gone(std::string_view region, std::string_view id, uint64_t launched, const std::set<std::string>& regions,
                  const std::set<std::string>& ids, uint64_t now);
// A key is due when either map lacks it or holds a time more than a day old.
bool refresh_due(const std::map<std::string, uint64_t>& a, const std::map<std::string, uint64_t>& b,
                 const std::string& key, uint64_t now);
// The first record whose first text is `first`.
std::optional<std::tuple<std::string, std::string, std::string>> record_with_first(
    const std::vector<std::tuple<std::string, std::string, std::string>>& records, std::string_view first);

}  // namespace halvorix::exec
