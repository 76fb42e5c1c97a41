#pragma once
// Other programs run to completion under a deadline.
//
// run_bounded starts the program (an argument vector, never a shell string)
// as the leader of a process group of its own, drains its standard output
// and standard error on helper threads while it runs, and at the deadline
// sends TERM to the whole group and, when anything of it is left 5 s later,
// KILL. While it runs it is listed as an outbound call and its group among
// the live process groups, so the watchdog can stop every child before the
// daemon exits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::bound {

struct Command {
  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  // A path, or a name looked up in the PATH the child will see.
  std::string program;
  std::vector<std::string> args;
  // Working directory; none keeps the caller's.
  std::optional<std::string> cwd;
  // When set the child starts from an empty environment, not the caller's.
  bool clear_env = false;
  // Variables set (a value) or removed (none) on top of the environment.
  std::map<std::string, std::optional<std::string>> env;
  // Most bytes kept of each output; the rest is read and dropped. None: all.
  std::optional<size_t> stdout_cap;
  std::optional<size_t> stderr_cap;
  // The child leads a session of its own (and so its own process group), so
  // what it does to its session (a lowered autogroup priority) is not ours.
  bool own_session = false;
  // When set, standard output and standard error both go to this file,
  // opened for appending (made when missing), and no pipe carries them: the
  // child's output outlives the caller.
  std::optional<std::string> output_file;
};

// The same command with an empty environment: the child sees only the
// variables set afterwards.
Command clear_child_environment(Command command);

// The program's file name, then its first six arguments, as messages and
// the outbound registry name the run ("git -C /repo fetch --prune origin refs/a").
std::string command_target_text(const Command& command);

struct Finished {
  int status = 0;  // the raw wait status
  std::string out;
  std::string err;
  bool out_capped = false;  // bytes past stdout_cap were dropped
  bool err_capped = false;

  bool exited() const;
  // The exit code, or -1 when a signal ended the child.
  int code() const;
  // The signal that ended the child, or 0.
  int signal() const;
  bool success() const { return exited() && code() == 0; }
};

// Carried by the error of a run stopped at its deadline.
struct StoppedAtDeadline {
  uint64_t secs = 0;
};

// Stands in for standard error that could not be drained.
inline constexpr std::string_view stderr_not_read_note =
    "(stderr not read in full: something it started held it open)\n";

// Runs the command to its end or its deadline (counted from just after the
// start). A non-zero exit is no error: the caller judges the result.
Result<Finished> run_bounded(const Command& command, std::optional<std::string_view> input,
                             std::chrono::nanoseconds deadline);
Result<Finished> run_bounded_no_input(const Command& command, std::chrono::nanoseconds deadline);
Result<Finished> run_bounded_with_input(const Command& command, std::string_view input,
                                        std::chrono::nanoseconds deadline);

// Writes the input into a child's standard input and closes it; a child that
// exits without reading is no error (SIGPIPE is blocked on the calling thread).
void feed_input(int fd, std::string input);

// A child whose pipes the caller reads, writes and closes itself, for runs
// that pump and stop it on their own terms. It leads a process group of its
// own (group id = its pid); stdin_fd is -1 when started without input.
struct StartedChild {
  int32_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
Result<StartedChild> start_child(const Command& command, bool with_input);
// The raw wait status once the child has ended; none while it runs.
Result<std::optional<int>> poll_child(int32_t pid);
// Waits for the child's end; its raw wait status.
int wait_child(int32_t pid);
// A descriptor that turns readable when the child ends; -1 without one.
int open_pidfd(int32_t pid);

// How many children this process has started, and how many of them it has
// waited for to their end. While both stand still and are equal, no child
// of this process lived at any time in between: what only this process's
// children change (a mirror's ref files, say) has not changed.
struct ChildTurns {
  uint64_t started = 0;
  uint64_t ended = 0;
  bool operator==(const ChildTurns&) const = default;
  bool none_alive() const { return started == ended; }
};
ChildTurns child_turns();

// The live process groups (the check runner lists its jobs' groups here too).
void register_process_group(int32_t pgid);
void unregister_process_group(int32_t pgid);
std::vector<int32_t> live_process_groups();

// Signals a whole group: TERM, KILL, INT and 0 directly, any other name
// through the system's kill program. Groups 0 and 1 are never signalled.
bool signal_process_group(int32_t pgid, std::string_view signal_name);

// TERM to every live group, up to 5 s for them to go, then KILL to all;
// gives the number of groups.
size_t stop_all_process_groups();
// The same for the groups given.
size_t stop_process_groups(const std::vector<int32_t>& groups);

}  // namespace halvorix::bound
