#pragma once
// Running a check on an EC2 machine: bring the machine up, count the run
// on it, and hand the check runner a machine backend that reaches the
// instance as the check user. A machine that cannot be brought up makes
// an infrastructure failure that runs again elsewhere.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/compute_backend.hpp"
#include "exec/machine_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// The part of a lease ID before its first "|".
std::string lease_instance_id(std::string_view lease_id);
MachineBackend machine_ssh_backend(const Ec2Fleet& f, const Ec2Machine& m);

// After a run on a machine: when the machine was lost under it (a notice
// seen, the instance ended or gone, the host silent), the run becomes an
// infra failure that runs again and the machine is marked lost.
void judge_machine_loss(const Ec2Fleet& f, std::string_view id, RunResult& run, const std::optional<std::string>& notice);

// The check itself, run on the machine's backend (the deadman touch's
// `MachineRun` in ec2_refresh.hpp is the plain ssh command run).
using CheckOnMachine = std::function<Result<RunResult>(MachineBackend&, const seam::Cancel&)>;
Result<RunResult> run_check_on_machine(const Ec2Fleet& f, std::string_view lease_id, const seam::Cancel& cancel,
                                       bool charge, const CheckOnMachine& run);

}  // namespace halvorix::exec
