// `halvorix ci --from <branch>`: the branch judged as a change into its
// target in this process, on this machine's own backends, with this
// machine's home, store and forge token.

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "cli/ci_run.hpp"
#include "cli/dispatch.hpp"
#include "cli/home.hpp"
#include "config/backend.hpp"
#include "config/backends_file.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/service/judging/local_change.hpp"
#include "forge/budget.hpp"
#include "forge/budget_share.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"

namespace halvorix::cli {

// Runs gh without input, so it cannot sit waiting at a prompt. A runner error keeps its cause,
// while a bad exit becomes the hint on how to supply a token.
Result<std::string> forge_token_from_gh() {
  bound::Command gh("gh", {"auth", "token"});
  auto ran = bound::run_bounded_no_input(gh, bound::seconds_as_duration(bound::current_deadlines().cli));
  if (!ran) return fail(std::move(ran.error()).context("gh auth token"));
  if (!ran->exited() || ran->code() != 0) return fail("no token: set GITHUB_TOKEN or log in with gh");
  // gh ends its output with a newline, which must not become part of the token.
  return std::string(base::trim_unicode_space(base::utf8_lossy(ran->out)));
}

Result<std::map<std::string, config::Backend>> local_backends(const std::filesystem::path& file) {
  HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(file));
  // An absent file gives an empty map and not an error, which lets ci_from_arm answer with its own
  // explanation; a file that fails to read or parse is still an error.
  if (!text) return std::map<std::string, config::Backend>{};
  HX_ASSIGN(auto backends, config::parse_backends_file(*text));
  return config::enabled_backends(backends);
}

// Checks for backends before it opens the store or looks for a token, so a machine without any
// stops early. `ci.from` must be set, since it is dereferenced unchecked below.
Outcome ci_from_arm(const cmd::Ci& ci) {
  // Has to come before open_home_store, because a setting for new files does not reach files that
  // already exist.
  keep_new_files_private();
  HX_ASSIGN(std::filesystem::path home_path, home_dir());
  const std::filesystem::path file = home_path / "backends.yaml";
  HX_ASSIGN(auto backends, local_backends(file));
  if (backends.empty()) return fail("{}", daemon::no_local_machine_text(file));

  // This name stays when no repo was given and origin is not on GitHub; the failure of origin_repo
  // is dropped here and does not end the command.
  std::string repo = "local/repo";
  if (ci.repo) {
    repo = *ci.repo;
  } else if (auto named = origin_repo(ci.dir)) {
    repo = *named;
  }

  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  std::string token;
  // A variable that is set but empty counts as unset, so gh is asked then.
  if (const char* env = std::getenv("GITHUB_TOKEN"); env && *env) {
    token = env;
  } else {
    HX_ASSIGN(token, forge_token_from_gh());
  }
  forge::BudgetHandle budget = forge::new_forge_budget(forge::github_hourly_calls, home_path / "etags");
  auto client = forge::github_new(token, forge::direct_transport(),
                                  forge::attach_forge_budget(budget, forge::github_api_root, token));

  daemon::LocalChange change;
  change.dir = ci.dir;
  change.repo = repo;
  change.from = *ci.from;
  change.config_branch = ci.config_branch;
  change.backend = ci.backend;
  change.backends = std::move(backends);
  // The change only borrows the client; `client` owns it and must outlive the judging call below.
  change.forge = client.get();
  auto say = [](std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  };
  // A red verdict is a value, false, and not an error; only a judgement that could not be made
  // returns through the macro.
  HX_ASSIGN(bool green, daemon::judge_local_change(home, change, say));
  return green;
}

}  // namespace halvorix::cli
