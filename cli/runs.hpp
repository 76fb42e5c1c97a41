#pragma once
// Following what an install does and driving its one-off runs: where the
// runs operations go (the install's own runs, a tenant's on this machine, or
// a tenant's through a login), the `run`, `runs`, `logs` and `cancel`
// commands, the follower of a run's output, and `watch`.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/ci_run.hpp"
#include "cli/client/login.hpp"
#include "cli/command_line.hpp"
#include "cli/outcome.hpp"

namespace halvorix::cli {

// The calls of the runs operations for `--tenant` and `--operator`: the
// install's own (`{op}_host`), a tenant's on this machine, or the login's
// tenant. `host_mode` is is_host_mode().
Result<OpCall> runs_target(const std::optional<std::string>& tenant, bool operator_, bool host_mode);

// Waits between polls; tests pass one that only counts.
using Pause = std::function<void(std::chrono::milliseconds)>;
// The real wait: this thread sleeps.
void sleep_pause(std::chrono::milliseconds wait);

// The arguments `run` sends (runs_add, or tasks_save with a schedule).
Result<nlohmann::json> run_arguments(const cmd::Run& run);
// The `runs` line of one run (without --json).
std::string run_list_line(const nlohmann::json& run);
// The exit code of a done run: its `outcome` and `code` (a failed run with
// no code: 124 when it was stopped at its deadline, else 2).
int run_exit_code(const nlohmann::json& run);

// Whether the one who follows a run has asked it to stop (an interrupt);
// asked between polls.
using StopAsked = std::function<bool()>;

// Follows the run's output to `out` until the run is done and gives the
// exit code the process ends with. Failed polls are retried after 2 s.
// When `stop_asked` says so, the run is cancelled (`runs_cancel`) and
// followed to its end; asked again, or with the cancel refused, the
// follower ends at once with 130.
int follow_run_code(const OpCall& call, const std::string& id, std::FILE* out, std::FILE* err, const Pause& pause,
                    const StopAsked& stop_asked = {});

// Makes SIGINT, SIGTERM and SIGHUP ask the followed run to stop, from the
// call on: the answer of `stop_asked` (each signal counted once).
StopAsked stop_on_interrupt();

// What a runs command asks of the process once its calls are done: end
// with this code (0 is a plain success).
using ExitCode = int;
// The outcome of a command that gave an exit code: a failure stays one, 0 is
// a success, any other code ends the process at once.
Outcome end_with(Result<ExitCode> code);
Result<ExitCode> run_command(const cmd::Run& run, const OpCall& call, std::FILE* out, std::FILE* err,
                             const Pause& pause, const StopAsked& stop_asked = {});
Status runs_command(const cmd::Runs& runs, const OpCall& call, std::FILE* out);
Result<ExitCode> logs_command(const cmd::Logs& logs, const OpCall& call, std::FILE* out, std::FILE* err,
                              const Pause& pause);
Status cancel_command(const cmd::Cancel& cancel, const OpCall& call, std::FILE* out);

// The watch loop: the first answer only sets the cursor, then every event
// after it is printed as its `line` (or compact JSON). A failure whose text
// begins "login changed" ends it; any other is printed and retried after
// 5 s. Runs until then.
Status watch_loop(const OpCall& call, bool json, std::FILE* out, std::FILE* err, const Pause& pause);
// `call` with the check, before each call, that the login is still the one
// saved at `path` (a login taken from the environment is not checked).
OpCall checked_login_call(OpCall call, LoginInUse login, std::filesystem::path path);
Status cli_watch(const std::optional<std::string>& tenant, bool json);

}  // namespace halvorix::cli
