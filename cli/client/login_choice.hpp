#pragma once
// Which login a command uses: the environment's, the one `--tenant` names,
// or the one whose known repos hold a git remote of the directory (asking
// the installs once when none does); and which saved login serves a call
// that names another repo.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/client/login.hpp"
#include "cli/client/saved_logins.hpp"

namespace halvorix::cli {

// Given a saved login, its (who, repos) as the install answers them.
using RefreshStep = std::function<Result<LoginInfo>(const Login&)>;

// Whether a saved login is the one `want` names: by its tenant name exactly,
// or by its address with every trailing "/" cut from both.
bool login_matches(std::string_view want, const Login& login);

Result<LoginInUse> pick_login_for_checkout(const std::optional<std::string>& env_url,
                                           const std::optional<std::string>& env_token,
                                           const std::filesystem::path& path,
                                           const std::optional<std::string>& tenant,
                                           const std::filesystem::path& dir, const RefreshStep& refresh);

// (host in lower case, "{owner}/{repo}").
struct RemoteId {
  std::string host;
  std::string slug;
  bool operator==(const RemoteId&) const = default;
};
// The directory's git remotes, (name, fetch address) each in name order,
// from one `git remote -v`; empty when git cannot list them.
std::vector<std::pair<std::string, std::string>> git_remotes(const std::filesystem::path& dir);
std::vector<RemoteId> remote_repo_ids(const std::filesystem::path& dir);
std::optional<RemoteId> remote_repo_id(std::string_view remote);
std::optional<std::string> repo_slug(std::string_view remote);
// The entry's own text of the slug that matches, host required when given.
std::optional<std::string> repo_entry_match(const std::vector<std::string>& entries,
                                            const std::optional<std::string>& host, std::string_view slug);
// The saved login to use for a call about `repo`: none keeps the login in use.
Result<std::optional<Login>> logins_holding_repo(const LoginInUse& login, std::string_view repo);
// `git -C dir args...`: its trimmed output, none when it fails.
std::optional<std::string> git_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace halvorix::cli
