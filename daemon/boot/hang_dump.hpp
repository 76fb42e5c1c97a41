#pragma once
// The evidence of a hung daemon, taken before it is killed. Two sides meet
// through files in the home's run/: the supervisor's (`hang_evidence`) asks
// with run/stacks.request, runs a stack tracer (eu-stack, else gdb) on the
// daemon and writes the evidence text run/hang-<at>.txt; the daemon's
// `stacks` thread answers with run/stacks.json (what each thread holds and
// awaits, the outbound calls in flight) and lets the tracer attach. A daemon
// stuck whole (stopped, or every thread blocked) leaves the evidence to the
// tracer and /proc. Called by the boot (the thread) and the supervisor's
// health looks (the evidence); the hang report reads the evidence file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// A stack tracer: its program (a full path) and its arguments.
struct StackTracer {
  std::string program;
  std::vector<std::string> args;
};

// The evidence file's path and its one-line summary.
struct HangEvidence {
  std::filesystem::path file;
  std::string summary;
};

// The first directory of the PATH list where `name` is a file: its path.
std::optional<std::filesystem::path> find_on_path(std::string_view path_value, std::string_view name);
// eu-stack with "-p" and the pid, else gdb in batch mode; none without
// PATH or either program.
std::optional<StackTracer> stack_tracer_for(pid_t pid);

// The daemon's side: answers run/stacks.request when there is one.
void answer_stacks_request(const std::filesystem::path& home);
// Starts the daemon's `stacks` thread (a look every 0.2 s).
Status start_stacks_thread(const std::filesystem::path& home);

// The supervisor's side: asks the daemon `pid` (waiting `wait` for its
// answer), runs the tracer, writes the evidence file (keeping the five
// newest) and gives its path and summary. Nothing here fails outward.
HangEvidence hang_evidence(const std::filesystem::path& home, pid_t pid, std::string_view why,
                           std::chrono::milliseconds wait, const std::optional<StackTracer>& tracer);

}  // namespace halvorix::daemon
