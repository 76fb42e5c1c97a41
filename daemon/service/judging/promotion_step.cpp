/*
 * Picks the commit a promotion is judged at: a debt commit, an older commit still under test, or,
 * with an empty result, the branch's head. Each call first drops the move's kept-testing entry and
 * sets it again only when the older commit is chosen. Debt is looked at before the started record
 * and, when chosen, leaves that record as it is. The entries live in the service, and each lock is
 * let go before the next is taken.
 */
#include "daemon/service/judging/promotion_step.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/promotion_start.hpp"

namespace halvorix::daemon {

std::string kept_testing_text(std::string_view branch, std::string_view kept, std::string_view head) {
  return fmt::format(
      "kept testing {0} at {1} though {0} moved on to {2} (by fast-forward): it merges if its checks pass, and the "
      "next promotion takes the rest",
      branch, core::first_chars(kept, 10), core::first_chars(head, 10));
}

PromotionHead promotion_head(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                             forge::Forge* forge, std::string_view branch, std::string_view to,
                             const std::string& head, const std::string& base, bool promotes) {
  const RepoBranch key{repo.repo, std::string(branch)};
  if (service.kept_testing.read()->contains(key)) service.kept_testing.lock()->erase(key);
  if (!promotes) return {};

  // The target's rules, asked once and only when needed: a target the
  // forge's own merge queue owns, or whose rules restrict what lands, gets
  // neither debt nor an older commit.
  std::optional<bool> restricted;
  // Without a forge the target counts as unrestricted.
  auto is_restricted = [&] {
    if (!restricted)
      restricted = forge && forge_queue_guard(forge_target_rules(service, repo, *forge, to), to).kind != QueueGuard::Kind::free;
    return *restricted;
  };

  // Debt: the commits before the culprit go on meanwhile.
  std::optional<std::string> debt;
  // Debt holds only for the head it was recorded at, and not once its commit is in the target
  // already. The rules are asked last, as that may need the forge.
  if (auto record = promotion_record_for(service, repo.repo, branch);
      record && record->kind == "debt" && record->head == head && record->commit && !record->commit->empty())
    if (!is_ancestor_cached(service, repo.repo, mirror, *record->commit, base) && !is_restricted())
      debt = record->commit;
  {
    auto debts = service.promotion_debts.lock();
    if (debt) (*debts)[key] = *debt;
    else debts->erase(key);
  }
  if (debt) return PromotionHead{debt, std::nullopt};

  // The commit under test when the branch moved on.
  const std::optional<StartedPromotion> started = read_started_promotion(service, repo.repo, branch);
  const auto store = service.tenant_store();
  auto state_known = [&](const std::string& commit) {
    auto state = read_head_state(store, repo.repo, commit);
    return state && *state;
  };
  // The record moves to the head when the older commit is no ancestor of it (the branch was
  // rewritten), is in the target already, or has no known state.
  if (!started || started->commit == head || !is_ancestor_cached(service, repo.repo, mirror, started->commit, head) ||
      is_ancestor_cached(service, repo.repo, mirror, started->commit, base) || !state_known(started->commit) ||
      is_restricted()) {
    (void)write_started_promotion(service, repo.repo, branch, head);
    return {};
  }
  const std::string text = kept_testing_text(branch, started->commit, head);
  {
    auto notes = service.promotion_notes.lock();
    // Notes start with a time, so a repeat is found by its ending. The text names the head, so a
    // further move of the branch is noted anew.
    if (auto it = notes->find(key); it != notes->end() &&
                                    std::none_of(it->second.begin(), it->second.end(),
                                                 [&](const std::string& n) { return n.ends_with(text); }))
      it->second.push_back(fmt::format("{} {}", service.now_secs(), text));
  }
  (*service.kept_testing.lock())[key] = text;
  return PromotionHead{std::nullopt, started->commit};
}

}  // namespace halvorix::daemon
