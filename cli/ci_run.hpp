#pragma once
// `halvorix ci --no-pr`: the run request made from a clone's git state, and
// following the install's run of it to its exit code.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::cli {

// The author of the working tree's commit; the address can never resolve.
inline constexpr const char* kRunCommitName = "halvorix run";
inline constexpr const char* kRunCommitEmail = "run@halvorix.invalid";

struct CiRunInput {
  std::filesystem::path dir = ".";
  std::optional<std::string> repo;
  std::optional<std::string> from;
  std::optional<std::string> check;
  std::vector<std::string> filter;
  std::vector<std::string> command;
  std::string backend = "auto";
};

// "owner/name" of a GitHub remote address (scp-like, https, ssh or git, with
// or without ".git" or a trailing slash); none for any other host.
std::optional<std::string> repo_from_remote(std::string_view address);

// The clone's GitHub repo from its origin: "origin is not a GitHub repo"
// when origin names another host.
Result<std::string> origin_repo(const std::filesystem::path& dir);

// The clone's current branch; "HEAD is not on a branch" (git's complaint as
// the cause) on a detached head or outside a repo.
Result<std::string> checkout_branch(const std::filesystem::path& dir);

// A word in single quotes for a POSIX shell.
std::string shell_quote(std::string_view word);

// The `run` operation's arguments for the clone. Without `from`, a working
// tree that differs from the pushed branch is committed aside (the clone's
// index, branch and files untouched) and carried as a base64 git bundle of
// what `origin` lacks; "halvorix: uploading ..." then goes to `err`.
Result<nlohmann::json> ci_command(const CiRunInput& input, std::FILE* err);

// Calls one operation of the install: its name and arguments, its answer.
using OpCall =
    std::function<Result<nlohmann::json>(const std::string& op, const nlohmann::json& args)>;

// Posts `run`, then follows `run_log` to the run's end: the log to `out`,
// the notable cells and notes to `err`. Gives the process's exit code.
Result<int> show_ci_run(const OpCall& call, const nlohmann::json& request, std::FILE* out,
                        std::FILE* err);

// green 0, cancelled 130, red its `exit` when 1..255 else 1, anything else 2.
int ci_run_exit_code(const nlohmann::json& run);

}  // namespace halvorix::cli
