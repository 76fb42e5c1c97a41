/*
 * Reads a clone's git state into the arguments of the install's `poke` and `done` operations, and
 * words the install's answers as single lines for the terminal. Both requests settle the repo
 * through checkout_repo and take the branch from checkout_branch, so a detached head fails
 * whichever request has to name a branch. The wording functions choose fallback text when a step,
 * branch or list of changes is absent or of another type.
 */
#include "cli/checkout.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_member.hpp"
#include "cli/ci_run.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/login_choice.hpp"
#include "cli/login.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::cli {

using nlohmann::json;

Result<std::string> checkout_repo(const std::filesystem::path& dir, const LoginInUse* login) {
  if (!login) return origin_repo(dir);
  // A failing git call, an address that does not parse and a repo the login does not list all fall
  // through to the next source; none of them ends the search.
  if (auto url = git_output(dir, {"remote", "get-url", "origin"}))
    if (auto id = remote_repo_id(*url))
      if (auto slug = repo_entry_match(login->repos, id->host, id->slug)) return *slug;
  // A GitHub origin is returned even though the login did not list it, so the bound repo is
  // reached only when origin gives no GitHub name at all.
  if (auto github = origin_repo(dir)) return *github;
  if (login->bound_repo) return *login->bound_repo;
  std::string known;
  for (const std::string& r : login->repos) known += (known.empty() ? "" : ", ") + r;
  return fail("origin is not a GitHub repo, nor one of the repos the login's install serves ({})",
              known.empty() ? std::string("none known to this login") : known);
}

Result<json> poke_arguments(const std::filesystem::path& dir, bool any, const LoginInUse* login) {
  HX_ASSIGN(std::string repo, checkout_repo(dir, login));
  json args = {{"repo", repo}};
  // With `any` the branch is never read, so that form of the poke also works on a detached head.
  if (!any) {
    HX_ASSIGN(std::string branch, checkout_branch(dir));
    args["branch"] = branch;
  }
  return args;
}

Result<json> poke_install(const std::filesystem::path& dir, bool any) {
  // One login both names the repo and receives the call, so the name sent is one chosen for that
  // install.
  HX_ASSIGN(LoginInUse login, resolve_login(std::nullopt, dir));
  HX_ASSIGN(json args, poke_arguments(dir, any, &login));
  return call_install_op(login, "poke", args);
}

Result<json> done_request(const std::filesystem::path& dir, const DoneOptions& options, const LoginInUse* login) {
  HX_ASSIGN(std::string repo, checkout_repo(dir, login));
  HX_ASSIGN(std::string branch, checkout_branch(dir));
  json request = {{"repo", repo}, {"branch", branch}};
  // An option not given leaves its key out instead of sending null; one given as an empty string
  // is still sent.
  if (options.fixes) request["fixes"] = *options.fixes;
  if (options.title) request["title"] = *options.title;
  if (options.body) request["body"] = *options.body;
  return request;
}

std::string done_line(const json& request, const json& answer) {
  const json& step_text = base::json_member(answer, "step");
  const std::string step = step_text.is_string() ? step_text.get<std::string>() : "the daemon will open its move";
  // `value` throws on anything but an object, so `request` must be one, as done_request builds it.
  return fmt::format("{} {}: asked; {}\n", request.value("repo", ""), request.value("branch", ""), step);
}

std::string poke_line(const json& answer) {
  const std::string repo = base::json_text(base::json_member(answer, "repo"));
  const json& branch = base::json_member(answer, "branch");
  const std::string where = branch.is_string() ? fmt::format("{} {}", repo, branch.get<std::string>())
                                               : fmt::format("{} (every branch)", repo);
  std::string changed;
  if (const json& list = base::json_member(answer, "changed"); list.is_array())
    for (const json& b : list)
      if (b.is_string()) changed += (changed.empty() ? "" : ", ") + b.get<std::string>();
  // Changed branches take precedence over `asked`. Entries that are not strings were skipped
  // above, so ["fix-1", 3, "main"] reads "fix-1, main".
  if (!changed.empty()) return fmt::format("{}: seen; a new head on {}", where, changed);
  if (base::json_member(answer, "asked") == json(true)) return fmt::format("{}: seen; nothing new", where);
  return fmt::format("{}: not asked of the forge now; it is looked at on the next poll", where);
}

bool has_prepush_hook(const std::filesystem::path& dir) {
  // Git itself resolves the hook's place, which honours core.hooksPath and linked worktrees where
  // a fixed .git/hooks path would not.
  auto printed = zazo::run_git(dir, {"rev-parse", "--git-path", "hooks/pre-push"});
  if (!printed) return false;
  std::filesystem::path hook = *printed;
  if (hook.is_relative()) hook = dir / hook;
  auto text = base::read_file_if_exists(hook);
  // The outer test covers a failed read and the inner one an absent file; both count as no hook.
  // The word may stand anywhere in the file.
  return text && *text && (*text)->find("halvorix") != std::string::npos;
}

}  // namespace halvorix::cli
