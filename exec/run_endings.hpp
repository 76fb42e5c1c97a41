#pragma once
// How a finished run ended: a red of the check's own, or a failure of the
// machinery (the disk or memory ran out, the runner lost the process, a
// signal from outside, the script's own infrastructure report). Pure
// functions of a run's exit, its output and its two measurements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

// The infrastructure cause, or none (the check's own red).
std::optional<std::string> classify_run_failure(bool exited, int32_t code, std::string_view output,
                                                std::optional<bool> disk_full, std::optional<bool> oom_killed);
// "killed by a TERM (KILL) from outside the script" from the shell's own last line.
std::optional<std::string> outside_kill_reason(bool exited, int32_t code, std::string_view output);
// The text of the script's last "halvorix: infra: " line, for an exit with 97.
std::optional<std::string> infra_failure_reason(bool exited, int32_t code, std::string_view output);
// The job wrapper's "halvorix: signalled: " line, when the exit agrees with it.
std::optional<std::string> signalled_reason(bool exited, int32_t code, std::string_view output);
bool killed_by_signal_9(bool exited, int32_t code, std::string_view output);

}  // namespace halvorix::exec
