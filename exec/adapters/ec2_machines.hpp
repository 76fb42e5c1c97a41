#pragma once
// The EC2 backend's shared table of machines: one a backend configuration
// in the process (found by its name, regions and install), holding the
// machines it runs, its fleet facts and a little bookkeeping, under one
// lock. Every thread working on the same backend sees the same table. Here
// too: the install's name for its machines, the EC2 state folder, and the
// counts and views read off a table.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/backend.hpp"
#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_fleet.hpp"

namespace halvorix::exec {

// One EC2 instance the backend uses. Times are Unix seconds (0: the clock
// did not read).
struct Ec2Machine {
  std::string id;
  std::string region;
  std::string instance_type;
  std::string subnet;
  std::string zone;
  std::optional<std::string> tenant;
  std::optional<std::string> holder;   // the lease key of the job holding it
  std::optional<std::string> address;  // how ssh reaches it
  std::optional<std::string> notice;   // retire it once free
  std::optional<std::string> loss;     // why it is lost
  std::optional<uint64_t> ready_since;
  uint64_t ready_at = 0;
  uint64_t launched = 0;
  uint64_t last_used = 0;
  uint64_t idle_since = 0;
  uint64_t stopped_at = 0;
  double price_per_hour = 0;
  uint32_t runs = 0;
  bool spot = false;
  bool ready = false;
  bool bringing_up = false;
  bool public_address = false;
  uint8_t state = 0;  // 0 pending or unknown, 1 running, 2 stopping, 3 stopped
  friend bool operator==(const Ec2Machine&, const Ec2Machine&) = default;
};

// An optional text of a machine record (`address`, `holder`, ...).
using MachineText = std::optional<std::string> Ec2Machine::*;
// The running machines of the map, in key order, that hold `held` and
// lack each of `lacking`.
std::vector<const Ec2Machine*> state_one_machines(const std::map<std::string, Ec2Machine>& machines, MachineText held,
                                                  const std::vector<MachineText>& lacking);
// The pending or running machines of the map, in key order, that lack
// each of `lacking`.
std::vector<const Ec2Machine*> early_state_machines(const std::map<std::string, Ec2Machine>& machines,
                                                    const std::vector<MachineText>& lacking);

// Pending or running, and neither held, noticed nor lost.
bool machine_available(const Ec2Machine& m);
// Available, running and reachable.
bool machine_warm(const Ec2Machine& m);

// The state of one backend; every member under `mu`.
struct MachineTable {
  std::mutex mu;
  FleetFacts facts;  // the only part kept on disk
  std::filesystem::path facts_file;  // where it is kept
  std::map<std::string, Ec2Machine> machines;
  std::deque<uint64_t> asked;     // when jobs asked for a machine
  std::deque<uint64_t> launched;  // when machines were launched
  std::vector<std::string> regions;  // the account's regions, as last listed
  uint64_t regions_listed_at = 0;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> subnets_by_region;  // (subnet, zone)
  std::map<std::string, std::string> subnet_zones;
  std::map<std::string, uint64_t> subnets_read_at;  // by region
  uint32_t launches_in_flight = 0;
  std::map<std::string, std::pair<std::vector<std::string>, uint64_t>> networks;  // security groups, time set
  uint64_t listed_at = 0;
  bool listed_everywhere = false;
  bool loaded = false;
};

// At most this many times are kept in `asked` and `launched`.
inline constexpr size_t kMachineTimesKept = 10000;

// The EC2 state folder: $HALVORIX_HOME/machines, else
// $XDG_STATE_HOME/halvorix/machines, else $HOME/.local/state/halvorix/machines,
// else the same under the temporary folder. An empty HALVORIX_HOME or
// XDG_STATE_HOME counts as unset; an empty HOME does not.
std::filesystem::path machines_dir();
// The install's tag on its machines: the settings' `tag`, else "i" and the
// 16 hex digits of FNV-1a 64 of the state folder's text.
std::string install_id(const config::Settings& s, const std::filesystem::path& dir);
// "{name}|{regions joined by "," or "any"}|{install}".
std::string machine_table_key(std::string_view name, const config::Settings& s, std::string_view install);
// The fleet facts file of a table: "ec2-{16 hex digits of FNV-1a 64 of the key}.json".
std::filesystem::path facts_file_path(const std::filesystem::path& dir, std::string_view key);

// The shared table of a backend, made empty on first use; the table of a
// key lives as long as the process.
std::shared_ptr<MachineTable> machine_table(std::string_view name, const config::Backend& b);
// The same with the state folder given.
std::shared_ptr<MachineTable> machine_table(std::string_view name, const config::Backend& b,
                                            const std::filesystem::path& dir);

// Adds `delta` to a machine's running checks (held within 0 and the 32-bit
// largest) and marks it used now; unknown IDs are ignored.
void adjust_runs(MachineTable& t, std::string_view id, int64_t delta, uint64_t now);
// Sets a machine's notice unless it has one; unknown IDs are ignored.
void mark_notice(MachineTable& t, std::string_view id, std::string_view text);
// The machines a lease holds.
size_t held_count(MachineTable& t);
// The backend's regions when it names some, else the table's.
std::vector<std::string> regions_to_list(const config::Backend& b, MachineTable& t);

// The machines of the table not lost, in `region` and the market (`spot`),
// whose type belongs to the quota family `family` in that market (none: to
// no known family). The caller holds the table's lock.
uint32_t family_count(const MachineTable& t, std::string_view region, bool spot,
                      const std::optional<std::string>& family);

// The backend's capacity view over its table's regions, read under the
// table's lock.
CapacityView capacity_view(std::string_view name, const config::Backend& b, uint64_t now);

}  // namespace halvorix::exec
