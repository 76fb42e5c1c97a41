#pragma once
// A stateful fleet of instances behind a FakeEc2: it answers RunInstances,
// DescribeInstances (by IDs, tag filters and state filters), CreateTags,
// StopInstances, StartInstances and TerminateInstances from its own table,
// and hands other actions to the fake's scripted queue. Every instance is
// reached at one address (a loopback sshd stands in for it).
//
//   testing::FakeEc2 ec2;
//   testing::FakeEc2Fleet fleet(ec2, "127.0.0.1");
//   ... launch ...; fleet.live_count()

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_ec2.hpp"

namespace halvorix::testing {

struct FakeInstance {
  std::string id;
  std::string region;  // from the request's signing scope
  std::string instance_type;
  std::string subnet;
  std::string zone;
  std::string state = "pending";  // pending, running, stopping, stopped, terminated
  std::string state_reason;        // the provider's code, e.g. "Server.SpotInstanceTermination"
  std::map<std::string, std::string> tags;
  bool spot = false;
  std::string client_token;
};

// The form fields of a Query API body, decoded.
std::map<std::string, std::string> form_fields(const std::string& body);

// A machine stand-in under `dir`: an ssh program (its path is returned)
// that runs the remote command here with bash, with the machine's tools
// (sudo, useradd, chown, iptables, ip6tables, curl that cannot reach the
// metadata service's root; its notice paths answer the codes written in
// `dir`/imds-action and `dir`/imds-rebalance, else 404; git that refuses a
// repository outside `dir`, as on another host, also first on the checks'
// PATH when the work dir is `dir`/work) as shims first on PATH and the
// dead-man switch under `dir`/root. Every remote command is logged, one
// a line, to `dir`/ssh.log.
std::string machine_stand_in(const std::string& dir);

class FakeEc2Fleet {
 public:
  FakeEc2Fleet(FakeEc2& ec2, std::string address);
  ~FakeEc2Fleet();
  FakeEc2Fleet(const FakeEc2Fleet&) = delete;
  FakeEc2Fleet& operator=(const FakeEc2Fleet&) = delete;

  // Instances not terminated.
  size_t live_count() const;
  std::vector<FakeInstance> instances() const;
  std::optional<FakeInstance> instance(const std::string& id) const;
  // Sets an instance's state as the provider would (e.g. "running").
  void set_state(const std::string& id, const std::string& state, const std::string& reason = "");
  // New instances start "running" at once when set (the default).
  void start_running(bool on);
  // The next RunInstances calls are refused with this code, one each.
  void refuse_next_launch(const std::string& code);
  // Called inside RunInstances once the instance is made, before the
  // answer goes back (a test can hold or kill the launcher there).
  void on_launch(std::function<void(const FakeInstance&)> f);
  uint64_t launches() const;
  // The network pieces: one default subnet "subnet-a" (VPC "vpc-1") a
  // region, security groups with their ssh blocks, imported key pairs.
  std::vector<std::string> group_ids() const;
  std::vector<std::string> group_ssh_from(const std::string& id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvorix::testing
