#pragma once
// What an agent host knows of the outside agent runtimes it runs: the
// command line of each preset (`claude`, `codex`, or a command line of the
// operator's own), the files that hold a runtime's own login, the fresh home
// an attempt runs in (that login and nothing else: never a forge credential
// or the host's agent token), and what it reads back from the run: cost,
// tokens, last words, a usage limit, and a question for the owner.
// Called by the host's work loop (host_work.*) and `host join`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The words of the runtime's command line, program first; the prompt is
// appended as the last argument.
std::vector<std::string> runtime_command_line(std::string_view runtime);
// The runtime's login files, relative to a home.
std::vector<std::string> runtime_credential_files(std::string_view runtime);

// The settings `claude` is given: no co-author line of its own, edits
// accepted, the shell tool allowed.
inline constexpr std::string_view kClaudeSettings =
    R"({"includeCoAuthoredBy":false,"permissions":{"defaultMode":"acceptEdits","allow":["Bash"]}})";

// The system's credential store: an item's text, or none. On Linux there is
// none, and every item answers nothing.
using CredentialStore = std::function<std::optional<std::string>(std::string_view item)>;
CredentialStore platform_credential_store();

// Makes the attempt home (mode 0700) and copies the runtime's login files
// into it from the host user's home, each with mode 0600; a file the user
// does not have is left out.
Status prepare_attempt_home(const std::filesystem::path& user_home, const std::filesystem::path& attempt_home,
                            const std::vector<std::string>& files, const CredentialStore& store);
Status copy_runtime_credential(const std::filesystem::path& user_home, const std::filesystem::path& attempt_home,
                               std::string_view relative, const CredentialStore& store);

// The forge and install logins an attempt home must never hold, relative to it.
inline constexpr std::string_view kForbiddenInAttemptHome[] = {".config/gh/hosts.yml", ".git-credentials", ".netrc",
                                                               ".config/halvorix"};
// The full paths of what must not be in the home: the fixed paths that exist,
// then every text file under it holding one of `texts` (empty ones ignored).
std::vector<std::filesystem::path> credentials_in_home(const std::filesystem::path& home,
                                                       const std::vector<std::string>& texts);

// What a runtime's output says of the run.
struct RuntimeResult {
  std::optional<double> dollars;
  std::optional<uint64_t> tokens;
  std::optional<std::string> result;
  friend bool operator==(const RuntimeResult&, const RuntimeResult&) = default;
};
// From the last JSON line of the run's text that has `total_cost_usd` or
// `usage`; all unknown without one.
RuntimeResult read_runtime_result(std::string_view text);

// The exit code 75 of a runtime that hit its usage limit.
inline constexpr int kUsageLimitExit = 75;
// How long to park when the run hit its usage limit, in seconds; none when it
// did not. `code` is the exit code when the process exited.
std::optional<uint64_t> usage_limit_delay(std::optional<int> code, std::string_view stdout_text, uint64_t now);

// The most of QUESTION.md that is read.
inline constexpr size_t kQuestionMax = 8192;
// The agent's question in the checkout's QUESTION.md, trimmed; none when the
// file is missing or is not a regular file (a link is never followed).
Result<std::optional<std::string>> read_question(const std::filesystem::path& checkout);

}  // namespace halvorix::daemon
