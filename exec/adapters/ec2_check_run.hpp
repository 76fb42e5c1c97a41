#pragma once
// Running a check on an EC2 machine: bring the machine up, count the run
// on it, and hand the check runner a machine backend that reaches the
// instance as the check user. A machine that cannot be brought up makes
// an infrastructure failure that runs again elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/compute_backend.hpp"
#include "exec/machine_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// The process's leases on EC2 machines, by lease ID: how long the job
// waited for its machine (none until its first run measures it; 0 for a
// lease taken up again after a restart), when the lease was made, and
// whether the machine was running and ready when it was leased.
struct Ec2LeaseEntry {
  std::optional<uint64_t> wait_ms;
  std::chrono::steady_clock::time_point made;
  bool warm = false;
};
void register_lease(std::string_view lease_id, Ec2LeaseEntry entry);
// Adds the entry unless the lease is known; whether it was added.
bool register_lease_if_absent(std::string_view lease_id, Ec2LeaseEntry entry);
void forget_lease(std::string_view lease_id);
std::optional<Ec2LeaseEntry> lease_entry(std::string_view lease_id);

// The part of a lease ID before its first "|".
std::string lease_instance_id(std::string_view lease_id);
MachineBackend machine_ssh_backend(const Ec2Fleet& f, const Ec2Machine& m);

// After a run on a machine: when the machine was lost under it (a notice
// seen, the instance ended or gone, the host silent), the run becomes an
// infra failure that runs again and the machine is marked lost.
// Either way the run's machine record is completed: the lease's wait, the
// billed time (when `charge` and the lease is known) and the price.
void judge_machine_loss(const Ec2Fleet& f, std::string_view id, RunResult& run, const std::optional<std::string>& notice,
                        std::string_view lease_id = {}, bool charge = false);

// The check itself, run on the machine's backend (the deadman touch's
// `MachineRun` in ec2_refresh.hpp is the plain ssh command run).
using CheckOnMachine = std::function<Result<RunResult>(MachineBackend&, const seam::Cancel&)>;
Result<RunResult> run_check_on_machine(const Ec2Fleet& f, std::string_view lease_id, const seam::Cancel& cancel,
                                       bool charge, const CheckOnMachine& run);

}  // namespace halvorix::exec
