#pragma once
// The check runner's seams served by this machine's resource scopes, grant
// controller and job meter: the daemon installs scoped_runner_seams() at
// start-up (set_runner_seams), in place of the runner's plain stand-ins.

#include <memory>
#include <string>

#include "exec/runner_seams.hpp"

namespace halvorix::exec {

// The process's load meter as the runner asks it; `proc_root` is where the
// machine's load is read (tests point it at a folder of their own).
std::shared_ptr<MachineMeter> grant_meter(std::string proc_root = "/proc");

RunnerSeams scoped_runner_seams();

}  // namespace halvorix::exec
