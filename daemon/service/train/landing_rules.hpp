#pragma once
// The forge's rules for landing on a target branch: read from the forge and
// kept an hour per (repo, target), corrected on the spot when a push or a
// merge is refused with words that name a rule; the merge methods a repo's
// settings allow, kept an hour per repo; and the commit a change would
// become on its target under those rules (rebased for linear history, else
// merged). Landing, the train step, move judging and the job refresh read
// them. No lock is held across a forge call: two threads may both ask the
// forge for one key, and the later answer stands.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_state.hpp"
#include "forge/forge.hpp"
#include "zazo/zazo_records.hpp"

namespace halvorix::daemon {

// How long a read of the rules or of the merge methods stands.
inline constexpr uint64_t kRulesFreshSecs = 3600;

// Now in whole seconds: the landing's fixed clock when a test set one.
uint64_t landing_now(TenantService& service);

// The rules combined: checks of the first then the second's new ones, apps
// with the second's winning, methods both allow, the larger approvals, each
// flag of either.
inline TargetRules combine_target_rules(const TargetRules& first, const TargetRules& second) {
  return forge::merge_target_rules(first, second);
}

// Whether the rules force changes through the forge (pull requests, status
// checks, signed commits or a linear history); the merge queue aside.
bool rules_force_forge(const TargetRules& rules);

// What the rules leave the merge queue: refused when changes enter only
// through the forge's own merge queue (with the text that says so), guarded
// when the forge's other rules stand, free otherwise.
struct QueueGuard {
  enum class Kind : uint8_t { refused, guarded, free };
  Kind kind = Kind::free;
  std::string refusal;  // with `refused`
};
QueueGuard forge_queue_guard(const TargetRules& rules, std::string_view target);
// Who must approve a change into the target, in words: the code owners or a
// reviewer with write access, and the count of reviews from 2 on.
std::string approvers_text(const TargetRules& rules);

// The rules of the repo's target, never failing: a fresh cached read, else
// the forge's answer; a failed read keeps the old rules (or none) and is
// stored too, so the forge is not asked again for an hour.
TargetRules forge_target_rules(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target);

// Whether the refusal's words name a rule; when they do, the cached rules
// of (repo, target) now include it (and are stamped now).
bool learn_rules_from_refusal(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target,
                              std::string_view refusal);

// The merge methods the repo's settings allow: a fresh cached list, else
// (when asking is allowed) the forge's; none when there is no fresh list
// and the forge may not be asked or cannot be read.
std::optional<std::vector<forge::MergeMethod>> forge_merge_methods(TenantService& service, const Repo& repo,
                                                                   forge::Forge& forge, bool may_ask);

// How a change that lands by a push comes to be merged on the repo's forge:
// a fresh cached read, else (when asking is allowed) the forge's; none when
// there is no fresh read and the forge may not be asked or cannot be read.
std::optional<forge::PushMerge> forge_push_merge(TenantService& service, const Repo& repo, forge::Forge& forge,
                                                 bool may_ask);
// The same, read from the forge now (and kept), whatever the cache holds.
std::optional<forge::PushMerge> read_push_merge(TenantService& service, const Repo& repo, forge::Forge& forge);

// What the repo's landings do for how its forge merges a pushed change:
// `how` "push_mark" (push, then mark each landed change merged) or
// "forge_merge" (merge each through the forge instead of a push); none
// when a push is all it takes.
struct PushMergeNote {
  std::string how;
  std::string says;
};
std::optional<PushMergeNote> push_merge_note(forge::PushMerge how);
// The notes of the repos whose last read called for one, by repo.
std::map<std::string, PushMergeNote> push_merge_notes(TenantService& service);

// The commit a change with `head` would become on `onto`: its commits
// replayed when the target's rules ask for a linear history, else the trial
// merge through the zazo store (a fast-forward gives the head itself).
Result<zazo::Joined> candidate_commit(TenantService& service, const Repo& repo, forge::Forge& forge,
                                      const std::filesystem::path& mirror, std::string_view target,
                                      std::string_view onto, std::string_view head);

}  // namespace halvorix::daemon
