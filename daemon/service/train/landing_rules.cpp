/*
 * Answers what a forge demands of a landing, and makes the commit a change would become under
 * those demands. The forge's answers sit in caches on the service, each with the time from
 * landing_now: a call looks under the lock, lets go, asks the forge, and locks again to store.
 * Failed reads are handled in two ways: target rules are stored again with a new time, while merge
 * methods and push merges are stored only on success, so the next call that may ask tries again. A
 * refused push or merge can add to the cached rules, and candidate_commit chooses between
 * replaying and merging by them.
 */
#include "daemon/service/train/landing_rules.hpp"

#include <string>
#include <utility>

#include "core/clock.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "seam/why.hpp"
#include "zazo/rebase.hpp"

namespace halvorix::daemon {

namespace detail_landing_rules {

// Seconds from `then` to `now`, 0 when the clock went back.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A cache of what the forge says of each repo, with when it was read.
template <class T>
using RepoCache = bound::Guarded<std::map<std::string, std::pair<T, uint64_t>>>;

// What `read` gives, kept for the repo; none (nothing kept) when it fails.
template <class T, class Read>
std::optional<T> read_and_keep(RepoCache<T>& cache, const std::string& repo, uint64_t now, const Read& read) {
  // Runs before the cache is locked, so a slow forge does not hold up threads that only want a
  // cached value.
  auto got = read();
  // An older entry stays in the cache with its old time, so push_merge_notes still sees the last
  // answer that was read.
  if (!got) return std::nullopt;
  (*cache.lock())[repo] = {*got, now};
  return *got;
}

// The repo's entry when it is fresh; else, when asking is allowed, what
// `read` gives, kept.
template <class T, class Read>
std::optional<T> fresh_or_read(RepoCache<T>& cache, const std::string& repo, uint64_t now, bool may_ask,
                               const Read& read) {
  {
    // The lock ends with this block. It must be gone before read_and_keep, which locks the same
    // cache and calls the forge.
    auto kept = cache.lock();
    // The limit itself is already stale: an entry stamped 1000 serves up to 4599 and is read again
    // at 4600. If the clock went back, the age is 0 and the entry counts as fresh.
    if (auto it = kept->find(repo); it != kept->end() && age(now, it->second.second) < kRulesFreshSecs)
      return it->second.first;
  }
  // A stale entry is not handed out as a fallback; a caller that may not ask gets none.
  if (!may_ask) return std::nullopt;
  return read_and_keep(cache, repo, now, read);
}

}  // namespace detail_landing_rules

uint64_t landing_now(TenantService& service) {
  const uint64_t fixed = service.fixed_now.load();
  return fixed ? fixed : service.now_secs();
}

bool rules_force_forge(const TargetRules& rules) {
  return rules.via_change_request || !rules.required_contexts.empty() || rules.signed_commits || rules.linear_history;
}

QueueGuard forge_queue_guard(const TargetRules& rules, std::string_view target) {
  // Tested first, since a target that has both a merge queue and, say, required checks would
  // otherwise come out as guarded.
  if (rules.merge_queue)
    return {QueueGuard::Kind::refused,
            fmt::format("{} takes changes only through the forge's own merge queue, which Halvorix does not feed yet",
                        target)};
  if (rules_force_forge(rules)) return {QueueGuard::Kind::guarded, {}};
  return {};
}

std::string approvers_text(const TargetRules& rules) {
  // Counts of 0 and 1 read the same, without a number; a count of 3 gives "3 reviewers with write
  // access", or is added after the code owners when their review is required.
  const uint32_t n = rules.required_approvals;
  if (rules.code_owner_review)
    return n < 2 ? std::string("the code owners of what it changes")
                 : fmt::format("the code owners of what it changes, and {} approving reviews", n);
  return n < 2 ? std::string("a reviewer with write access") : fmt::format("{} reviewers with write access", n);
}

TargetRules forge_target_rules(TenantService& service, const Repo& repo, forge::Forge& forge,
                               std::string_view target) {
  auto why = seam::push_why("rules", repo.repo, target);
  const std::pair<std::string, std::string> key{repo.repo, std::string(target)};
  const uint64_t now = landing_now(service);
  // Copied out of the cache, so that the lock is free during the forge call and the old rules are
  // still at hand if that call fails.
  std::optional<std::pair<TargetRules, uint64_t>> cached;
  {
    auto cache = service.target_rules_cache.lock();
    if (auto it = cache->find(key); it != cache->end()) cached = it->second;
  }
  if (cached && detail_landing_rules::age(now, cached->second) < kRulesFreshSecs) return cached->first;
  TargetRules answer;
  // Rules stored at 1000 are stale at 5000; if the forge fails then, the same rules are stored
  // with the time 5000 and serve until 8599. With nothing cached, default rules are stored in the
  // same way.
  if (auto read = forge.branch_rules(repo.repo, target)) answer = std::move(*read);
  else if (cached) answer = cached->first;
  (*service.target_rules_cache.lock())[key] = {answer, now};
  return answer;
}

bool learn_rules_from_refusal(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target,
                              std::string_view refusal) {
  auto learned = forge.rules_text(refusal);
  if (!learned) return false;
  const uint64_t now = landing_now(service);
  auto cache = service.target_rules_cache.lock();
  // Creates an entry with default rules when the target has none yet, so the learned rules always
  // have something to be combined with.
  auto& entry = (*cache)[{repo.repo, std::string(target)}];
  // Combined with the old rules, even stale ones, because a refusal may name just one rule and
  // must not wipe out the others. The new time keeps forge_target_rules from asking again for an
  // hour.
  entry = {combine_target_rules(entry.first, *learned), now};
  return true;
}

std::optional<std::vector<forge::MergeMethod>> forge_merge_methods(TenantService& service, const Repo& repo,
                                                                   forge::Forge& forge, bool may_ask) {
  return detail_landing_rules::fresh_or_read(service.merge_methods_cache, repo.repo, landing_now(service), may_ask,
                                             [&] { return forge.merge_methods(repo.repo); });
}

// Skips the freshness test. When the forge cannot be read this gives none, even though
// forge_push_merge may still serve an older entry that is fresh.
std::optional<forge::PushMerge> read_push_merge(TenantService& service, const Repo& repo, forge::Forge& forge) {
  return detail_landing_rules::read_and_keep(service.push_merge_cache, repo.repo, landing_now(service),
                                             [&] { return forge.push_merge(repo.repo); });
}

std::optional<forge::PushMerge> forge_push_merge(TenantService& service, const Repo& repo, forge::Forge& forge,
                                                 bool may_ask) {
  return detail_landing_rules::fresh_or_read(service.push_merge_cache, repo.repo, landing_now(service), may_ask,
                                             [&] { return forge.push_merge(repo.repo); });
}

std::optional<PushMergeNote> push_merge_note(forge::PushMerge how) {
  switch (how) {
    case forge::PushMerge::detected:
      return std::nullopt;
    case forge::PushMerge::marked:
      return PushMergeNote{"push_mark",
                           "a landing by push marks each landed pull request merged on the forge (manually merged): "
                           "the repo does not autodetect manual merges"};
    case forge::PushMerge::none:
      return PushMergeNote{
          "forge_merge",
          "lands each pull request through the forge's merge (fast-forward-only, or a merge style the repo allows) "
          "instead of a push: the repo neither autodetects manual merges nor allows them, so a pushed pull request "
          "would stay open; turn either on in the repo's settings to land by push"};
  }
  // Reached only by a value outside the cases above. With no default case, compilers can warn when
  // an enumerator is added without one.
  return std::nullopt;
}

std::map<std::string, PushMergeNote> push_merge_notes(TenantService& service) {
  std::map<std::string, forge::PushMerge> known;
  {
    // Only the enum values are copied under the lock; the texts are built after it is released.
    // Age is not tested and the forge is not asked, so a note rests on the last successful read,
    // however old.
    auto cache = service.push_merge_cache.lock();
    for (const auto& [repo, entry] : *cache) known.emplace(repo, entry.first);
  }
  std::map<std::string, PushMergeNote> out;
  for (const auto& [repo, how] : known)
    if (auto note = push_merge_note(how)) out.emplace(repo, std::move(*note));
  return out;
}

Result<zazo::Joined> candidate_commit(TenantService& service, const Repo& repo, forge::Forge& forge,
                                      const std::filesystem::path& mirror, std::string_view target,
                                      std::string_view onto, std::string_view head) {
  // May call the forge when the cached rules are stale, so this can take longer than the git work
  // alone.
  const TargetRules rules = forge_target_rules(service, repo, forge, target);
  if (!rules.linear_history) return zazo_trial_merge(service, repo, mirror, onto, head, repo.identity);
  HX_ASSIGN(auto replayed, zazo::rebase_onto_target(mirror, std::string(onto), std::string(head), repo.identity));
  // The rebase has its own result type, mapped here to the one a trial merge gives, so callers
  // handle both ways alike: a contained change becomes a fast-forward, a replayed one a merge.
  if (auto* c = std::get_if<zazo::MergeContained>(&replayed)) return zazo::Joined{zazo::JoinedFf{c->commit}};
  if (auto* m = std::get_if<zazo::MergeMerged>(&replayed)) return zazo::Joined{zazo::JoinedMerged{m->commit}};
  // The last alternative is taken without a test; std::get throws on any other, so a new kind of
  // rebase result needs its own branch above.
  return zazo::Joined{zazo::JoinedConflict{std::get<zazo::MergeConflicts>(replayed).paths}};
}

}  // namespace halvorix::daemon
