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

}  // namespace detail_landing_rules

uint64_t landing_now(TenantService& service) {
  const uint64_t fixed = service.fixed_now.load();
  return fixed ? fixed : core::now_unix_secs();
}

bool rules_force_forge(const TargetRules& rules) {
  return rules.pull_request || !rules.contexts.empty() || rules.signatures || rules.linear_history;
}

TargetRules forge_target_rules(TenantService& service, const Repo& repo, forge::Forge& forge,
                               std::string_view target) {
  auto why = seam::push_why("rules", repo.repo, target);
  const std::pair<std::string, std::string> key{repo.repo, std::string(target)};
  const uint64_t now = landing_now(service);
  std::optional<std::pair<TargetRules, uint64_t>> cached;
  {
    auto cache = service.target_rules_cache.lock();
    if (auto it = cache->find(key); it != cache->end()) cached = it->second;
  }
  if (cached && detail_landing_rules::age(now, cached->second) < kRulesFreshSecs) return cached->first;
  TargetRules answer;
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
  auto& entry = (*cache)[{repo.repo, std::string(target)}];
  entry = {combine_target_rules(entry.first, *learned), now};
  return true;
}

std::optional<std::vector<forge::MergeMethod>> forge_merge_methods(TenantService& service, const Repo& repo,
                                                                   forge::Forge& forge, bool may_ask) {
  const uint64_t now = landing_now(service);
  {
    auto cache = service.merge_methods_cache.lock();
    if (auto it = cache->find(repo.repo);
        it != cache->end() && detail_landing_rules::age(now, it->second.second) < kRulesFreshSecs)
      return it->second.first;
  }
  if (!may_ask) return std::nullopt;
  auto read = forge.merge_methods(repo.repo);
  if (!read) return std::nullopt;
  (*service.merge_methods_cache.lock())[repo.repo] = {*read, now};
  return *read;
}

Result<zazo::Joined> candidate_commit(TenantService& service, const Repo& repo, forge::Forge& forge,
                                      const std::filesystem::path& mirror, std::string_view target,
                                      std::string_view onto, std::string_view head) {
  const TargetRules rules = forge_target_rules(service, repo, forge, target);
  if (!rules.linear_history) return zazo_trial_merge(service, repo, mirror, onto, head, repo.identity);
  HX_ASSIGN(auto replayed, zazo::rebase_onto_target(mirror, std::string(onto), std::string(head), repo.identity));
  if (auto* c = std::get_if<zazo::MergeContained>(&replayed)) return zazo::Joined{zazo::JoinedFf{c->commit}};
  if (auto* m = std::get_if<zazo::MergeMerged>(&replayed)) return zazo::Joined{zazo::JoinedMerged{m->commit}};
  return zazo::Joined{zazo::JoinedConflict{std::get<zazo::MergeConflicts>(replayed).paths}};
}

}  // namespace halvorix::daemon
