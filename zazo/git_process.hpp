#pragma once
// The one place where the git plumbing starts git: through the bounded child
// processes, under the `git` deadline read at each call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::zazo {

// (name, value) pairs set on top of the inherited environment, in order: a
// later pair replaces an earlier one of the same name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How a git run ended: the raw wait status and both outputs as bytes.
struct GitExit {
  int status = 0;
  std::string out;
  std::string err;

  bool exited() const;     // ended normally (not by a signal)
  int exit_code() const;   // the exit code when it ended normally
  bool success() const { return status == 0; }
};

// Runs "git" (looked up on the search path) with `args`, in `dir` (the
// current folder when empty), with the process's environment and `env` on
// top, standard input fed from `input` (the null device when none), under the
// `git` deadline. A failure here is the bounded runner's: git did not start,
// was stopped at its deadline, or its output was not read in full.
// `unset` names variables removed from the inherited environment before the
// pairs are set. `limit_secs`, when given, stands for the `git` deadline.
Result<GitExit> spawn_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const EnvPairs& env = {}, std::optional<std::string_view> input = std::nullopt,
                          const std::vector<std::string>& unset = {},
                          std::optional<uint64_t> limit_secs = std::nullopt);

// The `git` deadline in whole seconds, as it stands now.
uint64_t git_deadline_secs();

}  // namespace halvorix::zazo
