/*
 * Drops the stored conflict entry of each named change so that the repo's next pass meets the
 * conflict as new. `remerge` settles nothing itself: it clears state and then marks the repo due.
 * A one-shot policy it stores is filed under the branch and tied to the head, and
 * `one_shot_policy` hands it back for as long as that head stands. The policies and the entries
 * have separate locks, and neither is held while git runs.
 */
#include "daemon/service/conflicts/remerge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

std::optional<std::vector<config::MergeRule>> one_shot_policy(ConflictTable& table, std::string_view repo,
                                                              std::string_view from, std::string_view head) {
  auto policies = table.one_shot_policies.lock();
  auto it = policies->find({std::string(repo), std::string(from)});
  if (it == policies->end()) return std::nullopt;
  if (it->second.first != head) {
    policies->erase(it);
    return std::nullopt;
  }
  return it->second.second;
}

nlohmann::ordered_json remerge(TenantService& service, std::string_view repo, const std::vector<std::string>& changes,
                       const std::optional<std::vector<config::MergeRule>>& rules) {
  ConflictTable& table = *service.conflict_table;
  // `found` points into this list, so the shared pointer has to live until the loop ends.
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  nlohmann::ordered_json remerged = nlohmann::ordered_json::array();
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const std::string& name : changes) {
    const MoveView* found = nullptr;
    // The first match wins, and a name can match either way: "42" finds change 42 as well as a
    // branch called 42.
    for (const MoveView& m : moves)
      if (m.repo == repo && (m.from == name || (m.change && std::to_string(*m.change) == name))) {
        found = &m;
        break;
      }
    if (!found) {
      skipped.push_back({{"change", name}, {"why", "no open PR or change with that number or branch"}});
      continue;
    }
    if (!found->head) {
      skipped.push_back({{"change", name}, {"why", "no head yet"}});
      continue;
    }
    const BranchKey key{std::string(repo), found->from};
    // Stored before the entry goes, so a conflict step that runs in between and builds a fresh
    // entry already finds the rules.
    if (rules) (*table.one_shot_policies.lock())[key] = {*found->head, *rules};
    // The commit is copied out under the lock because erasing the entry destroys it.
    std::optional<std::string> resolved;
    {
      auto entries = table.entries.lock();
      auto it = entries->find(key);
      if (it != entries->end()) {
        if (const auto* r = std::get_if<Resolved>(&it->second.attempt)) resolved = r->commit;
        entries->erase(it);
      }
    }
    if (resolved) {
      auto record = find_repo(service.tenant_store(), repo);
      if (record && *record)
        (void)zazo::run_git(repo_mirror_path(service, repo),
                            {"update-ref", "-d", fmt::format("refs/halvorix/resolved/{}", *resolved)});
    }
    nlohmann::ordered_json row;
    row["change"] = found->change ? nlohmann::ordered_json(*found->change) : nlohmann::ordered_json();
    row["from"] = found->from;
    row["head"] = *found->head;
    row["state"] = found->state;
    remerged.push_back(std::move(row));
  }
  // Marked once for the whole list, even when every change was skipped.
  events::mark_repo_due(service, repo, "mark");
  nlohmann::ordered_json answer;
  answer["remerged"] = std::move(remerged);
  answer["skipped"] = std::move(skipped);
  if (rules) {
    nlohmann::ordered_json policy = nlohmann::ordered_json::object();
    // Two rules with the same glob leave one key, with the later rule's word.
    for (const config::MergeRule& r : *rules) policy[r.glob] = std::string(config::merge_policy_word(r.policy));
    answer["policy"] = std::move(policy);
  } else {
    answer["policy"] = nullptr;
  }
  return answer;
}

}  // namespace halvorix::daemon::conflicts
