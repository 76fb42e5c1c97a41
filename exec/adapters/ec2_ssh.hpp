#pragma once
// Reaching EC2 machines: the install's ssh key pair (kept in its secret
// store, written to a file for ssh), each machine's own known-hosts file,
// one command run over ssh, and bringing a machine up (running, reachable,
// its check user and dead-man switch in place, the backend's setup run).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/child_process.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"

namespace halvorix::exec {

struct MachinesSshKey {
  std::filesystem::path private_key_path;
  std::string public_key;
  std::string key_pair_name;
};

std::filesystem::path machines_key_path(const Ec2Fleet& f);
std::filesystem::path known_hosts_path(const Ec2Fleet& f, std::string_view id);
// "halvorix-{install}-{first 8 hex digits of FNV-1a 64 of the public key}".
std::string key_pair_name_for(std::string_view install, std::string_view public_key);
Result<MachinesSshKey> machines_ssh_key(const Ec2Fleet& f);
std::vector<std::string> ssh_options(const Ec2Fleet& f, std::string_view id);
Result<bound::Finished> ssh_run(const Ec2Fleet& f, const Ec2Machine& m, std::string_view command,
                                std::string_view input, uint64_t limit_secs);

// Waits and limits of a bring-up; the defaults are the product's.
struct BringUpTimes {
  uint64_t deadline_secs = 600;
  uint64_t claim_wait_ms = 500;
  uint64_t poll_wait_ms = 2000;
};
Result<Ec2Machine> bring_up_machine(const Ec2Fleet& f, std::string_view id, const BringUpTimes& times = {});

}  // namespace halvorix::exec
