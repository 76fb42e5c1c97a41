/*
 * Works out which open changes vanished between two listings, and settles what became of each from
 * the mirror's commit graph rather than by asking the forge. Vanished changes join the list kept
 * from earlier steps, and that list is then filtered: a change leaves it by being listed again, by
 * being found merged, or by running out of time. The shared table is locked only to read the old
 * list and to store a changed one, so no git query runs under its lock.
 */
#include "daemon/service/pass/followed_changes.hpp"

#include <algorithm>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/followed_branches.hpp"

namespace halvorix::daemon {

Status follow_vanished_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                               const std::vector<OpenChange>& previous, const std::vector<OpenChange>& listed,
                               const std::set<std::string>& targets) {
  // The repo's followed changes as they stand: the table is written only
  // when the step ends with others.
  std::vector<FollowedChange> was;
  {
    // The inner scope releases the read lock before the mirror is asked and before the same table
    // is locked for writing below.
    auto table = repo_tables(service).followed_changes.read();
    if (auto it = table->find(repo.repo); it != table->end()) was = it->second;
  }
  std::vector<FollowedChange> followed = was;
  const auto has_number = [](const auto& list, uint64_t number, auto number_of) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return number_of(e) == number; });
  };
  for (const OpenChange& c : previous) {
    // A change without a head has no commit to look for, and one whose source branch is itself a
    // target is not followed.
    if (c.head().empty() || !targets.contains(c.to()) || targets.contains(c.from())) continue;
    // Still listed: nothing to follow.
    if (has_number(listed, c.number(), [](const OpenChange& l) { return l.number(); })) continue;
    // A change already followed keeps its first missed time; adding it again would restart its
    // period.
    if (has_number(followed, c.number(), [](const FollowedChange& f) { return f.change.number(); })) continue;
    followed.push_back(FollowedChange{c, service.now_secs()});
  }
  std::vector<FollowedChange> kept;
  for (FollowedChange& f : followed) {
    // A change that is listed again is open after all, so it is dropped without a record.
    if (has_number(listed, f.change.number(), [](const OpenChange& c) { return c.number(); })) continue;
    auto tip = branch_head_sha(service, repo.repo, mirror, f.change.to());
    // A merge commit or a fast-forward keeps the head as an ancestor of the target's tip. A squash
    // or rebase makes new commits, so such a change runs out its time instead. An unreadable or
    // missing tip decides nothing yet.
    if (tip && *tip && is_ancestor_cached(service, repo.repo, mirror, f.change.head(), **tip)) {
      HX_TRY(note_followed(service.tenant_store(), repo.repo, f.change.from(), f.change.to(), f.change.number(),
                           f.change.head()));
      continue;
    }
    // Tested after the merge, so a change found merged at its last step is still recorded. One
    // missed at 1000 is followed until the clock reaches 1600.
    if (service.reached(f.missed + kFollowSecs)) continue;
    kept.push_back(std::move(f));
  }
  if (kept != was) {
    auto table = repo_tables(service).followed_changes.lock();
    if (kept.empty()) table->erase(repo.repo);
    else (*table)[repo.repo] = std::move(kept);
  }
  return ok();
}

}  // namespace halvorix::daemon
