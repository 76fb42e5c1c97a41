#pragma once
// What the agent-side commands take from a developer's clone: the poke that
// tells the install a repo was pushed, the request of `done`, the check that
// the clone's pre-push hook already runs this program, and a GitHub token
// from the GitHub command line. The repo and branch readings themselves are
// ci_run's (origin_repo, checkout_branch).

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::cli {

// The hint `done` prints when the clone's pre-push hook does not poke.
inline constexpr const char* kPrePushHint =
    "to have every push seen within a second, add this to .git/hooks/pre-push (not installed for you):\n"
    "  halvorix poke --quiet --any\n";

struct LoginInUse;

// The clone's repo on the install a login reaches: its origin among the
// repos the install serves (host and owner/name, as the login knows them),
// else origin's GitHub repo, else the repo another remote of the clone
// matched when the login was chosen. Without a login, origin's GitHub repo.
Result<std::string> checkout_repo(const std::filesystem::path& dir, const LoginInUse* login);

// The `poke` operation's arguments: {repo} and, without `any`, the branch.
Result<nlohmann::json> poke_arguments(const std::filesystem::path& dir, bool any, const LoginInUse* login = nullptr);

// The login of the working directory, then `poke` with poke_arguments: the answer.
Result<nlohmann::json> poke_install(const std::filesystem::path& dir, bool any);

// What `done` sends: repo, branch, and fixes/title/body only when given.
struct DoneOptions {
  std::optional<std::string> fixes;
  std::optional<std::string> title;
  std::optional<std::string> body;
};
Result<nlohmann::json> done_request(const std::filesystem::path& dir, const DoneOptions& options,
                                    const LoginInUse* login = nullptr);

// The line `done` prints for the install's answer.
std::string done_line(const nlohmann::json& request, const nlohmann::json& answer);
// What a `poke` answer says, in a line: "acme/web fix-1: seen; a new head on
// fix-1", "... seen; nothing new", or that the forge is looked at on the next
// poll when the install did not ask it now.
std::string poke_line(const nlohmann::json& answer);

// Whether the clone's pre-push hook mentions this program.
bool has_prepush_hook(const std::filesystem::path& dir);

// `gh auth token` under the `cli` deadline (kept with `ci --from`, its first user).
Result<std::string> forge_token_from_gh();

}  // namespace halvorix::cli
