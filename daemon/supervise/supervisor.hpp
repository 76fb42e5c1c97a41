#pragma once
// The supervisor (`halvorix supervise`): runs bin/current/halvorix as the
// install's daemon, looks at it every `poll`, restarts it when it ends or
// stops answering /healthz, and swaps in a staged, signed release with a
// rollback. It meets the daemon only through files of the home and the
// daemon's /healthz. Called by the command line; calls the release intake
// (release_intake.hpp), the candidates (update_candidates.hpp), the swap
// (swap.hpp) and the health looks (daemon_health.hpp).
//
// Every line it prints goes to standard error and begins "supervise: ".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// A program and its arguments, with HALVORIX_HOME set for it.
struct PreparedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path home;
  // A supervisor re-executed from a release it proved hands over the
  // daemon of that release it started, which the new image goes on with.
  std::optional<pid_t> daemon;
};

// The variable that hands a supervisor's daemon over to its re-executed
// image: the daemon's process id.
inline constexpr std::string_view kHandedDaemonVariable = "HALVORIX_SUPERVISED_DAEMON";

struct SupervisorSettings {
  std::filesystem::path home;
  // Appended after "daemon" (and after "supervise" on a re-execution).
  std::vector<std::string> daemon_args;
  // "http://" and the bind's local reach address: the health looks' base.
  std::string ui_url;
  std::string version;
  // The trusted release signers' keys (hex lines; other lines never verify).
  std::vector<std::string> release_keys;
  std::chrono::milliseconds healthy_within{300'000};
  std::chrono::milliseconds pause_wait{30'000};
  std::chrono::milliseconds poll{5'000};
  std::chrono::milliseconds max_backoff{300'000};
  // Replaces the process image; returns only on failure.
  std::function<Error(const PreparedCommand&)> exec;
  uint32_t miss_limit = 12;
};

// The running daemon: its process id, 0 once it has been reaped.
struct DaemonChild {
  pid_t pid = 0;
};

// Misses in a row, and restarts since the last healthy answer.
struct SupervisionCounters {
  uint32_t misses = 0;
  uint32_t restarts = 0;
};

// The platform's exec: execv of the command with HALVORIX_HOME set.
Error exec_hook(const PreparedCommand& command);

// Returns only with an error: while it works it never returns, and when it
// replaces itself it does not come back either.
Error run_supervisor(const SupervisorSettings& settings);

std::filesystem::path current_binary_path(const std::filesystem::path& home);
// bin/current/halvorix, a copy of the running executable put there first
// when it is missing.
Result<std::filesystem::path> seed_current_binary(const std::filesystem::path& home);
// The last word of what the binary prints for "--version".
Result<std::string> binary_version(const std::filesystem::path& binary);
Result<DaemonChild> start_daemon(const SupervisorSettings& settings);
// The same with another binary as the daemon (a release on trial).
Result<DaemonChild> start_daemon_from(const SupervisorSettings& settings, const std::filesystem::path& binary);
// Handing `daemon` over, when given, to the new image.
Error reexec_supervisor(const SupervisorSettings& settings, std::optional<DaemonChild> daemon = std::nullopt);
// SIGKILL, then reaped; errors of both are ignored.
void kill_and_reap(DaemonChild& child);
// The child's raw wait status once it has ended (reaping it); none while it
// runs or when it cannot be asked.
std::optional<int> daemon_ended(DaemonChild& child);
// Takes the job processes an earlier daemon left (take_leftover_jobs) and
// prints each line as "supervise: {}"; called before each daemon start.
void print_leftover_notes(const std::filesystem::path& home);
// The text by which the backends know this install's job processes.
std::string leftovers_id(const std::filesystem::path& home);

// One line, "supervise: " and the text, to standard error.
void supervise_say(std::string_view text);
// Seconds since the UNIX epoch with their fraction; 0 before the epoch.
double now_float_secs();
// trunc(x * 10) / 10.
double cut_to_tenth(double secs);

}  // namespace halvorix::daemon
