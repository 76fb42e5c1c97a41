#pragma once
// The plain git runner: git in a repository folder under the `git` deadline,
// giving what git printed or a failure that names the command and carries
// git's own complaint. It adds nothing to git's environment or configuration;
// callers that need a setting pass it as environment pairs.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bound/fault_marks.hpp"
#include "zazo/git_process.hpp"

namespace halvorix::zazo {

// The arguments joined with single blanks, as the messages show them.
std::string join_git_args(const std::vector<std::string>& args);

// `run_git_env` with no environment pairs.
Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Standard output (lossy UTF-8, trailing white space removed) when git exits
// 0; "git {args} failed: {stderr trimmed}" on any other wait status; a run
// failure under the context "git {args}".
Result<std::string> run_git_env(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const EnvPairs& env);

// A failure of git itself (it ran and complained), marked as another
// program's failure so callers above can tell it from bad input.
template <typename... A>
std::unexpected<Error> git_failed(fmt::format_string<A...> f, A&&... a) {
  return fail(bound::child_failed("git", Error::make(f, std::forward<A>(a)...)));
}

// A run of a git command with the run failure (if any) put under the context
// "git {args}", as every git run failure reads.
template <class T>
Result<T> git_run_context(Result<T> run, const std::vector<std::string>& args) {
  if (!run) run.error().context("git " + join_git_args(args));
  return run;
}

}  // namespace halvorix::zazo
