#pragma once
// `host join`: which token a joining machine uses (a compute join token, or
// an agent's login), the agent host's address and token, and the identity of
// the commits an agent host pushes. Calls the login resolver and git; called
// by the host arm.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

inline constexpr std::string_view kJoinTokenPrefix = "hvj_";

// Whether `id -u` says 0.
bool running_as_root();

// A variable's value, or none when it is blank after trimming; as root a
// non-blank value is not used either, and `err` is told why.
std::optional<std::string> warn_env_token_as_root(std::string_view name, const std::optional<std::string>& value,
                                                  bool root, std::FILE* err);

// Where a join token may come from besides the options: the environment,
// standard input and the terminal. Tests give their own.
struct JoinTokenSources {
  bool root = false;
  std::optional<std::string> join_env;   // HALVORIX_JOIN_TOKEN
  std::optional<std::string> token_env;  // HALVORIX_TOKEN
  bool stdin_is_tty = false;
  std::function<Result<std::string>()> read_stdin;
  std::function<Result<std::string>()> ask_tty;
  std::FILE* err = stderr;
};
// This process's sources.
JoinTokenSources process_join_token_sources();

// The token from `--token-file` ("-": standard input), else a non-blank
// HALVORIX_JOIN_TOKEN, else standard input or the terminal prompt: its first
// line, trimmed.
Result<std::string> read_join_token(const std::optional<std::filesystem::path>& token_file,
                                    const std::optional<std::string>& join_env, const JoinTokenSources& sources);

// What `host join` goes on: a compute join token, or the agent road with the
// token already read for it (`--token-file` whole and trimmed, else
// HALVORIX_TOKEN as the root rule leaves it), each source read once.
struct JoinChoice {
  std::optional<std::string> compute;
  std::optional<std::string> agent_token;
};
Result<JoinChoice> choose_join_token(const JoinTokenSources& sources,
                                     const std::optional<std::filesystem::path>& token_file, bool address_given,
                                     bool login_found);

// The agent host's (address, token). `agent_token` is what choose_join_token
// read for the agent road; `login` the login resolved for the working
// directory, when there is one.
Result<std::pair<std::string, std::string>> agent_host_login(const std::optional<std::string>& address,
                                                             const std::optional<std::string>& agent_token,
                                                             const std::optional<Login>& login);

// (name, e-mail) of the commits an agent host pushes: the options when they
// hold more than white space, else git's user.name / user.email in `dir`.
Result<std::pair<std::string, std::string>> commit_identity(const std::optional<std::string>& name,
                                                            const std::optional<std::string>& email,
                                                            const std::filesystem::path& dir);

}  // namespace halvorix::cli
