#pragma once
// The watch beside a check on an EC2 machine: it keeps the machine's
// dead-man switch pinged, passes the job's cancel on to the run, and on a
// spot machine reads the provider's notices from the instance metadata
// service over ssh: a rebalance recommendation marks the machine for
// retirement, an interruption notice cancels the run as a lost machine.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exec/adapters/ec2_lifecycle.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

enum class Ec2Notice { none, rebalance, interruption };

std::string notices_script();
// The first "halvorix-imds " line of a notices read decides.
Ec2Notice notice_from_output(std::string_view out);
Ec2Notice read_notices(const Ec2Fleet& f, const Ec2Machine& m);
// Pings the machine's dead-man switch over ssh.
Status touch_deadman(const Ec2Fleet& f, const Ec2Machine& m);

struct RunWatch {
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::optional<std::string> loss;
  };
  std::shared_ptr<Shared> shared;
  std::thread thread;
};

RunWatch start_run_watch(const Ec2Fleet& f, const Ec2Machine& m, const seam::Cancel& job_cancel,
                         const seam::Cancel& run_cancel);
// Ends the watch; the loss it saw, if any.
std::optional<std::string> stop_run_watch(RunWatch& w);

}  // namespace halvorix::exec
