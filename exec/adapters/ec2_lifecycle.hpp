#pragma once
// The life of the EC2 backend's machines at the provider: launching one
// over the ranked pools, listing the backend's machines and reconciling
// the table with them, adopting one by ID, reaping the machines of
// backends no longer configured, stopping and terminating machines, and
// the tend pass that keeps the warm pool. Also the EC2 notes, the short
// texts every one of these writes for the operator.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/adapters/ec2_api.hpp"
#include "exec/adapters/ec2_ops.hpp"
#include "exec/adapters/ec2_machines.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// What one operation on an EC2 backend needs: the entry, its settings,
// the client of its home region and the state folder.
struct Ec2Fleet {
  std::string name;
  config::Backend entry;
  config::Settings settings;
  Ec2Api client;
  std::filesystem::path state_dir;
  // This host's public address (for `ssh_from` auto); none: unreadable.
  std::shared_ptr<std::function<Result<std::string>()>> own_address;
  // The key pair the machines are launched with, when one is known.
  std::optional<std::string> key_pair_name;
  // The install's secret store (read: none when absent), when installed.
  struct Secrets {
    std::function<Result<std::optional<std::string>>(std::string_view)> read;
    std::function<Status(std::string_view, std::string_view)> write;
  };
  std::shared_ptr<Secrets> secrets;
  // How often a spot machine's notices are read while a check runs on it.
  std::chrono::milliseconds watch_interval{10000};
  // Seconds to a region's EC2 endpoint (none: not probed).
  std::shared_ptr<std::function<std::optional<double>(std::string_view)>> rtt_probe;
};

Ec2Fleet ec2_fleet(std::string_view name, const config::Backend& entry);
std::shared_ptr<MachineTable> fleet_table(const Ec2Fleet& f);
std::string install_of(const Ec2Fleet& f);
// The settings' region, else the first of `regions`, else "us-east-1".
std::string home_region(const config::Settings& s);

// The EC2 notes of a backend: appended by every thread, taken by the
// tend pass.
void note(std::string_view backend, std::string text);
std::vector<std::string> take_notes(std::string_view backend);

std::string machine_region(const Ec2Fleet& f, std::string_view id);
std::optional<std::string> machine_address(config::Connect connect, const Ec2Instance& d);

Result<Ec2Machine> launch_machine(const Ec2Fleet& f, const std::optional<std::string>& tenant, bool must_finish,
                                  const std::optional<Need>& size, double work_secs);

Ec2Machine adopt_machine(const Ec2Fleet& f, const FleetFacts& facts, const Ec2Instance& d,
                         std::string_view region, uint64_t now);
bool sync_with_provider(const Ec2Fleet& f);
Status adopt_by_id(const Ec2Fleet& f, std::string_view id, const std::optional<std::string>& region);
std::vector<std::string> reap_orphans(const Ec2Fleet& f, const std::vector<std::string>& configured);

Status stop_machine(const Ec2Fleet& f, std::string_view id, std::string_view reason);
Status terminate_machine(const Ec2Fleet& f, std::string_view id, std::string_view reason);
// One housekeeping pass; gives the notes since the last one.
std::vector<std::string> tend_machines(const Ec2Fleet& f);

// Reads "+123" or "123"; none for a sign alone, another character or an
// overflow.
std::optional<uint64_t> launched_tag_value(std::string_view text);

}  // namespace halvorix::exec
