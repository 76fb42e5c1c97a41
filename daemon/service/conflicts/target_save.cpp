/*
 * Turns the save of a `.ci/` YAML file into a change on a forge instead of a write to the target.
 * The branch name is derived from path and target, the branch is pushed at the target's tip, the
 * file is written on it, and a change is opened. The steps depend on each other in that order: the
 * write needs the pushed branch, and the approval needs the commit the write returns. A shadowed
 * repo leaves before any forge or git work with just a stored record.
 */
#include "daemon/service/conflicts/target_save.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "forge/forge.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon::conflicts {

// The name depends on path and target alone, so saving the same file for the same target gives the
// same branch. `.ci/release.yaml` into `main` gives `halvorix/ci-release-into-main`.
std::string config_change_branch(std::string_view path, std::string_view target) {
  std::string_view name = path;
  if (name.starts_with(".ci/")) name.remove_prefix(4);
  if (name.ends_with(".yaml")) name.remove_suffix(5);
  return fmt::format("halvorix/ci-{}-into-{}", name, target);
}

// Reads the mirror as it stands, without syncing it first. `symbolic-ref` fails when HEAD is not a
// symbolic ref, and that error is passed on; the trim removes git's trailing newline.
Result<std::string> repo_default_branch(TenantService& service, const Repo& repo) {
  auto named = zazo::run_git(repo_mirror_path(service, repo.repo), {"symbolic-ref", "--short", "HEAD"});
  if (!named) return fail(std::move(named.error()));
  return std::string(zazo::trim_zazo_text(*named));
}

Result<nlohmann::json> save_branch_into_target(TenantService& service, const Repo& repo, std::string_view target,
                                               std::string_view path, std::string_view text,
                                               std::string_view message, const TokenHolder& saver) {
  // 9 is the length of `.ci/` and `.yaml` together. The check runs before the branch name is
  // built, so both ends are there to be stripped.
  if (path.size() < 9 || !path.starts_with(".ci/") || !path.ends_with(".yaml"))
    return fail(fmt::format("`{}` is not a file in .ci/", path));
  const std::string branch = config_change_branch(path, target);
  const uint64_t now = core::now_unix_secs();

  // The record says what would have been proposed; the file's text is not part of it.
  if (repo.shadow) {
    nlohmann::json record = {{"at", now},
                             {"would", "propose"},
                             {"from", branch},
                             {"to", std::string(target)},
                             {"path", std::string(path)}};
    HX_TRY(append_shadow_record(service.tenant_store(), repo.repo, record));
    return record;
  }

  HX_ASSIGN(ForgeConnection connection, cached_forge_client(service, repo, false));
  HX_ASSIGN(std::filesystem::path mirror, sync_repo_mirror(service, repo, connection));
  // Resolved after the sync, since the name is looked up in the mirror and an older mirror would
  // give an older tip.
  auto tip = zazo::resolve_name(mirror, fmt::format("refs/heads/{}", target));
  if (!tip) return fail(fmt::format("{} has no branch {}", repo.repo, target));

  // Pushes the resolved commit id and not the branch name, so the change branch starts at exactly
  // the commit looked up above.
  auto pushed = zazo::run_git_env(mirror, {"push", "-q", "--", "origin", fmt::format("{}:refs/heads/{}", *tip, branch)},
                                  connection.git_env);
  if (!pushed) return fail(std::move(pushed.error()).context(fmt::format("pushing {}", branch)));

  HX_ASSIGN(std::string commit, connection.forge->write_file(repo.repo, branch, path, text, message));
  HX_ASSIGN(forge::ForgeChange change,
            connection.forge->open_change(
                repo.repo, branch, target, fmt::format("{} \u2192 {}", path, target),
                fmt::format("Opened by Halvorix for {}: a branch file, judged by {}'s own like any change. `.ci/` is "
                            "guarded: it merges once a person approves its head.",
                            saver.who, target)));

  bool approved = false;
  // An approval is tied to one head, so it needs the commit id from the write. Without an id, or
  // with a token that is not a person's, the change is still opened and `approved` stays false.
  if (is_person_token(saver) && !commit.empty()) {
    MoveApproval approval;
    approval.repo = repo.repo;
    approval.from = branch;
    approval.head = commit;
    approval.by = saver.who;
    approval.at = now;
    // Either scope is enough; a person with neither still gets an approval, recorded with `rights`
    // false.
    approval.rights = saver.scopes.has(TokenScope::manage) || saver.scopes.has(TokenScope::admin);
    HX_TRY(write_approval(service.tenant_store(), approval));
    approved = true;
  }
  // Marked after the approval is stored, so work started by the mark can already find it.
  events::mark_repo_due(service, repo.repo, "mark");
  return nlohmann::json{{"from", branch},
                        {"to", std::string(target)},
                        {"commit", commit},
                        {"change", change.number},
                        {"url", change.url},
                        {"approved", approved},
                        {"takes_effect", fmt::format("once the change merges into {}", target)}};
}

}  // namespace halvorix::daemon::conflicts
