#pragma once
// Running a shell script on a machine backend's machine: this machine
// (bash, through sudo as the run-as user), an ssh host (`bash -ls` over
// ssh) or a joined host (through its link). Probes, pruning, room set-up,
// reaping and workspace steps all come here; a check job's run core too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/child_process.hpp"
#include "exec/compute_backend.hpp"
#include "exec/machine_backend.hpp"
#include "exec/runner_seams.hpp"

namespace halvorix::exec {

Result<RunResult> run_script_on_machine(const MachineBackend& machine, std::string_view script, uint64_t limit_secs,
                                        const seam::Cancel& cancel);

// The script run in the environment the machine's checks run in (their
// run-as prelude first: the variables, the PATH and its check), standard
// error joined to the output. No slot is taken: probes run beside jobs.
Result<RunResult> run_as_checks_run(const MachineBackend& machine, std::string_view script, uint64_t limit_secs);

// The command that runs a script read from standard input on the machine;
// `extra` words go in front of a local command (a check's scope words).
Result<bound::Command> machine_command(const MachineBackend& machine, const std::vector<std::string>& extra);

// prefix, sudo -n -u <run_as> --, bash --noprofile --norc -s.
Result<std::vector<std::string>> local_command_words(const MachineBackend& machine);

// The words that start a local job inside its resource scope (named by
// `unit`, with the share's processor weight and quota), and the scope's
// cgroup; empty for other kinds and when this machine offers no scope.
ScopeStart scope_prefix(const MachineBackend& machine, std::string_view unit,
                        const std::optional<RunningShare>& share);

struct HostRunOutcome;
// A joined host's entry names its id and its run-as account.
Status host_ready(const MachineBackend& machine);
// A joined host's run outcome as a run result.
RunResult host_run_result(HostRunOutcome outcome);

// The tenant a run on a joined host belongs to.
Result<std::string> run_tenant(const MachineBackend& machine, std::string_view run_name);

}  // namespace halvorix::exec
