#pragma once
// What the EC2 backend measures about its fleet and decides from it: launch,
// exposure, delivery and type-size statistics, the market an offer names,
// which idle or stopped machine a job reuses; the overhead charges booked
// once each (idle time, disks, public addresses) with their daily cut; and
// the warm-pool target and the stop, terminate and launch decisions of a
// tend pass. Every function runs with the machine table's lock held; the
// caller saves the facts file afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/adapters/ec2_machines.hpp"

namespace halvorix::exec {

// Statistics kept in the facts (weight 0.3 after the first sample).
void note_launch(FleetFacts& facts, std::string_view pool, double secs);
void note_exposure(MachineTable& t, uint64_t now);
void note_delivery(FleetFacts& facts, std::string_view region, double secs);
void note_type_size(FleetFacts& facts, std::string_view instance_type, uint32_t vcpus, uint64_t memory_bytes,
                    uint64_t now);

// The places a table knows of, as `pool_candidates` takes them.
FleetPlaces table_places(const MachineTable& t);
// The market an offer for a job names; none when no market may be offered.
std::optional<Ec2Market> offer_market(const MachineTable& t, const config::Settings& s,
                                      const std::vector<std::string>& instance_types, bool avoid_spot);

using AcceptsType = std::function<bool(std::string_view)>;
std::optional<std::string> pick_idle_machine(const MachineTable& t, const std::optional<std::string>& tenant,
                                             bool avoid_spot, const AcceptsType& accepts_type);
std::optional<std::string> pick_stopped_machine(const MachineTable& t, const std::optional<std::string>& tenant,
                                                const AcceptsType& accepts_type);
// Pending or running, without a loss.
size_t live_machine_count(const MachineTable& t);

// Bookings and charges.
void open_booking(FleetFacts& facts, std::string_view id, uint64_t t);
void ensure_booking(FleetFacts& facts, std::string_view id, uint64_t t);
void charge_idle(MachineTable& t, std::string_view id, uint64_t until, std::string_view why);
void charge_disk(MachineTable& t, std::string_view id, uint64_t until, bool known, double gb, double price);
void charge_address(MachineTable& t, std::string_view id, uint64_t until);
// `disk_gb` as the backend's entry gives it (rounded up, not below 0).
void cut_at_midnight(MachineTable& t, uint64_t now, double disk_gb);

// max(warm_pool, round(start seconds × requests in the last hour / 3600)).
uint32_t warm_target(const config::Settings& s, uint64_t requests_last_hour, double start_secs);
// The jobs' requests of the last hour in the table's `asked`.
uint64_t requests_last_hour(const MachineTable& t, uint64_t now);
// The `target` warm machines that became idle last.
std::vector<std::string> warm_set(const MachineTable& t, uint64_t now, uint32_t target);

struct TendAction {
  int32_t kind = 0;  // 0 stop, 1 terminate, 2 launch
  int32_t count = 0;
  std::string id;
  std::string reason;
  friend bool operator==(const TendAction&, const TendAction&) = default;
};
std::vector<TendAction> decide_actions(MachineTable& t, const config::Settings& s, uint64_t now,
                                       uint64_t not_reachable_secs, double start_secs);

}  // namespace halvorix::exec
