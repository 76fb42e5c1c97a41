/*
 * Takes a merge already settled in the mirror and puts it on the change's branch, or only records
 * it when the repo is shadowed. push_resolution pushes the commit, writes the outcome to the push
 * log, and on success publishes an event and comments on the change. The commit is held by a ref
 * under refs/halvorix/resolved, which is dropped once the push or the shadow record is done with
 * it. Refusals that are not about a moved branch go into the table's push_refusals under repo,
 * branch and commit.
 */
#include "daemon/service/conflicts/branch_write.hpp"
#include "daemon/service/moves/push_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "forge/forge.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/service.hpp"
#include "seam/why.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

namespace detail_branch_write {

// The result is ignored: a ref that cannot be deleted does not change the outcome of the push.
void drop_resolved_ref(const std::filesystem::path& mirror, std::string_view commit) {
  (void)zazo::run_git(mirror, {"update-ref", "-d", fmt::format("refs/halvorix/resolved/{}", commit)});
}

}  // namespace detail_branch_write

std::string push_reason(std::string_view from, std::string_view to, std::string_view onto, const SettledList& settled) {
  std::vector<std::string> parts;
  for (const auto& [path, how] : settled) parts.push_back(fmt::format("{} ({})", path, how));
  return fmt::format("{} conflicted with {} ({}) only where a rule settles it: {}", from, to, onto.substr(0, 12),
                     core::joined(parts, ", "));
}

Status push_resolution(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const seam::TenantStore& store, std::string_view from, std::string_view to,
                       const ChangeRecord& change, std::string_view head, std::string_view onto,
                       const SettledList& settled, std::string_view commit) {
  using namespace detail_branch_write;
  // The guard needs a name so that it lives until the function returns; an unnamed one would be
  // destroyed at the end of this statement.
  seam::WhyGuard why = seam::push_why("conflict", "", "");
  ConflictTable& table = *service.conflict_table;
  const std::string reason = push_reason(from, to, onto, settled);
  const uint64_t now = core::now_unix_secs();

  if (repo.shadow) {
    // insert reports true only the first time a commit is seen, so repeated calls for the same
    // resolution add one shadow record.
    if (table.shadowed_pushes.lock()->insert(std::string(commit)).second) {
      nlohmann::ordered_json record;
      record["at"] = now;
      record["would"] = "push";
      record["from"] = std::string(from);
      record["to"] = std::string(to);
      record["old"] = std::string(head);
      record["new"] = std::string(commit);
      record["reason"] = reason;
      HX_TRY(append_shadow_record(store, repo.repo, nlohmann::json::parse(record.dump())));
    }
    // Reached for repeated commits as well, so the ref is dropped either way.
    drop_resolved_ref(mirror, commit);
    return ok();
  }

  auto connection = cached_forge_client(service, repo, false);
  // Without a forge client nothing is pushed, logged or marked due. The ref is left alone, so the
  // commit remains available for a later call.
  if (!connection) return ok();
  const std::string identity = fmt::format("{} <{}>", repo.identity.name, repo.identity.email);

  // The branch name comes from the forge: only a plain ref name is pushed to.
  Result<std::string> pushed = is_safe_ref_name(from)
                                   ? zazo::run_git_env(mirror,
                                                       {"push", "-q", "origin",
                                                        fmt::format("{}:refs/heads/{}", commit, from)},
                                                       connection->git_env)
                                   : Result<std::string>(std::unexpected(Error(
                                         fmt::format("`{}` is not a branch name Halvorix pushes to", from))));
  // Both outcomes are logged through this, with the time taken before the push. A change without a
  // number is written as 0.
  auto log_line = [&](const std::string& result) {
    Push line;
    line.at = now;
    line.repo = repo.repo;
    line.from = std::string(from);
    line.number = change.number.value_or(0);
    line.old = std::string(head);
    line.new_ = std::string(commit);
    line.to = std::string(to);
    line.onto = std::string(onto);
    line.by = identity;
    line.reason = reason;
    for (const auto& [path, how] : settled) line.files.emplace_back(path, how);
    line.result = result;
    return append_push(store, line);
  };

  if (pushed) {
    // The log line comes before the announcements: if it cannot be appended, the function returns
    // its error here and neither the event nor the comment goes out.
    HX_TRY(log_line("pushed"));
    nlohmann::json data = {{"author", change.author}, {"head", std::string(commit)}, {"old", std::string(head)},
                           {"to", std::string(to)}};
    events::publish_event(service, "branch_write", repo.repo, from, "pushed",
                          fmt::format("Halvorix merged {} into your branch at {}: pull before pushing", to,
                                      commit.substr(0, 12)),
                          change.number, std::move(data));
    drop_resolved_ref(mirror, commit);
    // The comment needs a change number. Its result is ignored, because the push has already
    // happened and is logged.
    if (change.number) {
      std::string text = fmt::format(
          "Halvorix merged `{0}` ({1}) into `{2}` as {3}: the branch conflicted with `{0}` only where a fixed rule "
          "settles it (a mechanical file; both sides only adding at one place: both kept, `{0}`'s first; or edits to "
          "neighbouring, different lines: both applied), each file by its rule:\n\n",
          to, onto.substr(0, 12), from, commit.substr(0, 12));
      for (const auto& [path, how] : settled) text += fmt::format("- `{}`: {}\n", path, how);
      text += fmt::format(
          "\nThe change's own commits are untouched; the new commit holds the resolution alone (Halvorix writes "
          "nothing of its own) and every check runs on it, like any push. A failure on it belongs to the pair and "
          "comes back to this change with both sides' diffs. It was made as {}.\n",
          identity);
      (void)connection->forge->comment(repo.repo, *change.number, text);
    }
  } else {
    const std::string error = pushed.error().to_string();
    drop_resolved_ref(mirror, commit);
    HX_TRY(log_line("refused: " + error));
    // These texts are git's ways of saying the remote branch has moved. Such a refusal is logged
    // but not remembered, since it concerns the old head and not the resolution. Anything else is
    // kept under this commit, so a different resolution of the same branch is not held back by it.
    if (!error.contains("non-fast-forward") && !error.contains("fetch first") && !error.contains("stale info")) {
      // Only the first line is kept, without its carriage return; an error with no newline is
      // taken whole.
      std::string first = error.substr(0, error.find('\n'));
      if (first.ends_with('\r')) first.pop_back();
      (*table.push_refusals.lock())[{repo.repo, std::string(from), std::string(commit)}] = first;
    }
  }
  // Marked after success and refusal alike, so that the next pass sees the new head or the
  // remembered refusal.
  events::mark_repo_due(service, repo.repo, "mark");
  return ok();
}

}  // namespace halvorix::daemon::conflicts
