/*
 * Small helpers over one move or one test, with no state of their own. Two look at nothing but
 * their arguments, one also consults the promotion table and its record, and the last one writes
 * to the tenant's flake ledger. None of them calls another, so they can be used in any order.
 */
#include "daemon/service/train/flow_rules.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/promotion_judging.hpp"

namespace halvorix::daemon {

std::optional<std::string> train_wait_text(const MoveView& move,
                                           const std::vector<std::pair<std::string, std::optional<std::string>>>& on) {
  if (!move.wait || !move.wait->position || !move.wait->of) return std::nullopt;
  const std::string& kind = move.wait->on;
  if (kind != "train" && kind != "bisect") return std::nullopt;
  std::string suffix;
  if (!on.empty()) {
    auto it = std::find_if(on.begin(), on.end(), [&](const auto& pair) { return pair.first == move.from; });
    // `on` is not empty here, so the first pair exists to stand in when none names the move's own
    // branch.
    if (it == on.end()) it = on.begin();
    if (it->second) suffix = fmt::format(" on {}", *it->second);
  }
  return fmt::format("the merge queue is {} the batch up to position {} of {}{}",
                     kind == "train" ? "testing" : "finding the failing PR in", *move.wait->position, *move.wait->of,
                     suffix);
}

bool move_in_play(const MoveView& move) {
  // A list of exclusions: a state not named here, even an unknown one, counts as in play.
  for (std::string_view s : {"gone", "draft", "landed", "paused", "opening", "superseded"})
    if (move.state == s) return false;
  return true;
}

bool red_on_promoted_branch(const MoveView& move, std::string_view repo, TenantService& service) {
  if (move.repo != repo || move.state != "red") return false;
  // The table is asked first, so the record is read only for a promoted branch; without a record
  // the answer is false.
  if (!promotion_has(service, repo, move.from)) return false;
  const std::optional<Promo> promo = read_promotion(service, repo, move.from);
  return promo && (promo->klass == "new" || promo->klass == "debt");
}

std::optional<std::string> unquarantine_errors(std::string_view test, TenantService& service, std::string_view repo) {
  (void)repo;  // the flake ledger is the tenant's; the repo names where the test ran
  auto updated = update_flake_record(service.tenant_store(), test, core::now_unix_secs());
  if (!updated) return fmt::format("{}: {}", test, updated.error().to_string());
  return std::nullopt;
}

}  // namespace halvorix::daemon
