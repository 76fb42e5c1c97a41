#pragma once
// Git in an agent host's checkouts: every command with hooks, the file
// system monitor and the pager off in a cleared environment; the checkout's
// git configuration rewritten to its layout keys and the one origin it is
// meant to have (an earlier agent ran with the host user's git access and
// may have left a hook, a helper, an alias or another remote there); and the
// agent's commits made again under the host's own identity, with attribution
// lines taken out. Called by the host's work loop (host_work.*).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

struct CommitIdentity {
  std::string name;
  std::string email;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// git's standard output, trailing white space cut; a failing exit is an
// error "git {args} failed: {stderr}".
Result<std::string> run_host_git(const std::filesystem::path& home, const std::filesystem::path& checkout,
                                 const std::vector<std::string>& args, const EnvPairs& env = {});

// The variables that give the host's git the authority the operator gave
// the host (`--ca`, `HALVORIX_CA`, the saved login's pin), beside the roots
// it trusts already: a bundle of those roots (its own GIT_SSL_CAINFO, else
// SSL_CERT_FILE, else the system's) and that authority, written whole as
// `git-ca.pem` under `dir`, named by GIT_SSL_CAINFO. No authority: none.
Result<EnvPairs> host_git_ca_env(const std::filesystem::path& dir, const std::optional<std::string>& ca_pem);

// The origin a checkout of `repo` must have: the clone base, the repo, ".git".
std::string origin_url(std::string_view clone_base, std::string_view repo);

// Rewrites `<checkout>/.git/config` to its layout keys and the origin remote
// of `repo`, and removes what would let it borrow another repository's
// objects or settings.
Status scrub_checkout(const std::filesystem::path& home, std::string_view clone_base,
                      const std::filesystem::path& checkout, std::string_view repo);

// A commit message without co-author and agent attribution lines, ending in
// one newline.
std::string strip_attribution(std::string_view message);

// git in the checkout, with extra environment pairs.
using CheckoutGit = std::function<Result<std::string>(const std::vector<std::string>& args, const EnvPairs& env)>;

// Makes every commit of `head` not in `bases` again, oldest first, from its
// tree and its (rebuilt) parents under `identity`, the message cleaned and
// written to `message_file`; gives the last new commit, none when there are
// no such commits.
Result<std::optional<std::string>> rebuild_attempt_commits(const CheckoutGit& git, const std::vector<std::string>& bases,
                                                           std::string_view head, const CommitIdentity& identity,
                                                           const std::filesystem::path& message_file);

}  // namespace halvorix::daemon
