/*
 * Starts git as a bounded child process: folder, arguments, input and environment changes go into
 * one command, and the wait status and both outputs come back as a GitExit.
 */
#include "zazo/git_process.hpp"

#include <sys/wait.h>

#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"

namespace halvorix::zazo {

bool GitExit::exited() const { return WIFEXITED(status); }
// After a signal there is no exit code, and -1 is a value no normal exit gives.
int GitExit::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

uint64_t git_deadline_secs() { return bound::current_deadlines().git; }

Result<GitExit> spawn_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const EnvPairs& env, std::optional<std::string_view> input,
                          const std::vector<std::string>& unset, std::optional<uint64_t> limit_secs) {
  bound::Command command;
  command.program = "git";
  command.args = args;
  if (!dir.empty()) command.cwd = dir.string();
  // Removals come before the pairs, so a variable named in both ends up set.
  for (const auto& name : unset) command.env[name] = std::nullopt;
  for (const auto& [name, value] : env) command.env[name] = value;
  HX_ASSIGN(bound::Finished done,
            bound::run_bounded(command, input, bound::seconds_as_duration(limit_secs.value_or(git_deadline_secs()))));
  return GitExit{done.status, std::move(done.out), std::move(done.err)};
}

}  // namespace halvorix::zazo
