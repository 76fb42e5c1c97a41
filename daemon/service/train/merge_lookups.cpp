/*
 * Works out what a change amounts to once it is merged onto a base: the merged commit, the paths
 * it touches, or its check keys. The key lookup builds on the counted merge and goes on from the
 * merged commit to the branch file and then to the keys, each step needing the one before. The
 * merge reports conflicts and errors separately, while the key lookup folds both into an empty
 * map.
 */
#include "daemon/service/train/merge_lookups.hpp"

#include <variant>

#include "config/event_checks.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

Result<std::optional<std::string>> counted_trial_merge(TenantService& service, const Repo& repo,
                                                       const std::filesystem::path& mirror, std::string_view base,
                                                       std::string_view head) {
  // Asked before the merge runs, so the count reflects what the store knew beforehand. Both calls
  // must get the same base, head and identity, or the count would be about another merge. Relaxed
  // order is enough, as the counter guards no other data.
  if (!known_trial_merge(service.plans.zazo_store, service.tenant_store(), repo.repo, mirror, base, head,
                         repo.identity))
    service.unremembered_trial_merges.fetch_add(1, std::memory_order_relaxed);
  HX_ASSIGN(zazo::Joined joined, zazo_trial_merge(service, repo, mirror, base, head, repo.identity));
  if (const auto* ff = std::get_if<zazo::JoinedFf>(&joined)) return std::optional<std::string>(ff->at);
  if (const auto* merged = std::get_if<zazo::JoinedMerged>(&joined)) return std::optional<std::string>(merged->at);
  // What remains is a conflict, which is a success without a commit; callers must test both the
  // result and the optional.
  return std::optional<std::string>();
}

std::shared_ptr<const std::vector<std::string>> shared_move_paths(TenantService& service, const Repo& repo,
                                                                  const std::filesystem::path& mirror,
                                                                  std::string_view base, std::string_view head) {
  MovePaths paths = move_paths_from_status(move_changes(service, repo, mirror, base, head));
  // The list is moved, not copied, and the pointer is never null, so callers can read it without a
  // test even when it is empty.
  return std::make_shared<const std::vector<std::string>>(std::move(paths.paths));
}

CheckKeyMap merged_check_keys(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                              const ChangesByNumber& changes, uint64_t number, const std::optional<std::string>& base,
                              std::string_view target) {
  auto found = changes.find(number);
  // A null pointer stored under the number counts as an unknown change, which makes the
  // dereference below valid.
  if (found == changes.end() || !found->second || !base) return {};
  const OpenChange& change = *found->second;
  auto merged = counted_trial_merge(service, repo, mirror, *base, change.head());
  if (!merged || !*merged) return {};
  auto default_branch = origin_default_branch(mirror, target);
  if (!default_branch) return {};
  // Read at the merged commit, not at the change's head, so edits to the branch file that are
  // already on the base count too.
  auto loaded = load_branch_file_at(mirror, change.from(), repo.repo, **merged, target, config::Event::move());
  if (!loaded) return {};
  CheckKeysItem item{mirror, **merged, std::move(loaded->file), *base, {}};
  // An error becomes an empty map here, so callers cannot tell a failed lookup from a change
  // without checks.
  return check_keys_of_item(service.tenant_store(), item).value_or(CheckKeyMap{});
}

}  // namespace halvorix::daemon
