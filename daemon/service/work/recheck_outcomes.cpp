/*
 * Keeps the requests to judge a red head again, from asking to outcome. ask_recheck checks the
 * caller and the move, forgets the branch's results and verdicts, stores the request and marks the
 * repo due; append_recheck stores a request its caller has already filled in. settle_rechecks
 * later compares open requests with the current moves and with verdicts booked since, and writes
 * back green or red. Both ways of asking refuse a second request for the same head, and settling
 * skips a request that already has an outcome.
 */
#include "daemon/service/work/recheck_outcomes.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/work/work_state.hpp"
#include "seam/store.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

// A failed read is returned as an error and not taken for an empty list, because the write below
// replaces the whole list and would lose the earlier requests.
Result<core::Recheck> append_recheck(const seam::TenantStore& store, core::Recheck asked) {
  HX_ASSIGN(auto list, read_rechecks(store, asked.repo, asked.from));
  std::vector<core::Recheck> rechecks = list.value_or(std::vector<core::Recheck>{});
  // Settled requests count too, so a head gets one request even after its outcome is known.
  for (const core::Recheck& r : rechecks)
    if (r.head == asked.head)
      return fail("a rejudge of {} at {} was asked once already ({}): push a new head, or ask the repo's owner",
                  asked.from, asked.head.substr(0, 10), r.reason);
  // Cleared so that the request starts open: settle_rechecks passes over one that already carries
  // an outcome.
  asked.outcome.reset();
  asked.settled.reset();
  rechecks.push_back(asked);
  HX_TRY(write_rechecks(store, asked.repo, asked.from, rechecks));
  return asked;
}

// Every refusal comes before the first deletion, so a refused request leaves results and verdicts
// as they were. Keep new checks above that point.
Result<nlohmann::json> ask_recheck(TenantService& service, std::string_view who, std::string_view member,
                                   std::string_view repo, std::string_view from, std::string_view reason) {
  const std::string why(base::trim_unicode_space(reason));
  if (why.empty()) return fail("say why the red is not the change's");
  std::optional<MoveView> move;
  // Moves without a head are passed over, which is why `*move->head` can be read further down
  // without another test.
  for (MoveView& m : open_work_items(service))
    if (m.repo == repo && m.from == from && m.head && !m.head->empty()) {
      move = std::move(m);
      break;
    }
  if (!move) return fail("no move from {} in {}", from, repo);
  const seam::TenantStore store = service.tenant_store();
  // Whose change it is: the member who claimed the forge account that
  // opened it, else the recorded owner of the branch.
  bool mine = false;
  // A claimed account settles the question alone: if another member holds it, the recorded branch
  // owner is not asked. The claim is compared with `member`, the recorded owner with `who`.
  std::optional<std::string> claimant;
  if (move->author_id) {
    HX_ASSIGN(auto claims, read_forge_claims(store));
    for (const auto& [holder, claim] : claims)
      if (claim.id == *move->author_id) {
        claimant = holder;
        break;
      }
  }
  if (claimant) {
    mine = *claimant == member;
  } else {
    HX_ASSIGN(std::optional<std::string> owner, read_branch_owner(store, repo, from));
    mine = owner && *owner == who;
  }
  if (!mine)
    return fail("{} is not your change: its owner asks for a rejudge (or the repo's owner, with `rejudge`)", from);
  if (move->state != "red") return fail("{} is {}, not red", from, move->state);
  const std::string& head = *move->head;
  {
    // Only a cancellation at this very head refuses; an entry left from an earlier head does not.
    // The lock is held for this block alone.
    auto held = service.held.lock();
    if (auto it = held->find(RepoBranch{std::string(repo), std::string(from)}); it != held->end() && it->second == head)
      return fail("{} was cancelled by an operator at this head: push a new head, or ask the operator to `rejudge`",
                  from);
  }
  HX_ASSIGN(auto earlier, read_rechecks(store, repo, from));
  std::vector<core::Recheck> rechecks = std::move(earlier).value_or(std::vector<core::Recheck>{});
  for (const core::Recheck& r : rechecks)
    if (r.head == head)
      return fail("a rejudge of {} at {} was asked once already ({}): push a new head, or ask the repo's owner", from,
                  head.substr(0, 10), r.reason);
  core::Recheck asked;
  {
    // The check names have to be copied now, since the verdict they come from is dropped below.
    // Without a verdict for the head the list stays empty and the request still goes on.
    HX_ASSIGN(const std::vector<MoveVerdict> verdicts, list_repo_verdicts(store, repo));
    for (const MoveVerdict& v : verdicts)
      if (v.from == from && v.head == head) {
        for (const auto& [check, outcome] : v.checks) asked.checks.push_back(check);
        break;
      }
  }
  // Judged again from scratch: what the red rested on is forgotten first;
  // the request is written after, so a failed write leaves only that done.
  HX_ASSIGN(const uint64_t forgotten, forget_branch_results(store, repo, from));
  HX_TRY(drop_branch_verdicts(store, repo, from));
  asked.repo = std::string(repo);
  asked.from = std::string(from);
  asked.head = head;
  asked.who = std::string(who);
  asked.reason = why;
  // This time is the lower bound settle_rechecks uses to tell new verdicts from old ones.
  asked.at = work_now(service);
  rechecks.push_back(asked);
  HX_TRY(write_rechecks(store, repo, from, rechecks));
  // Comes last, once the request is stored, so a failed write returns an error without marking the
  // repo.
  events::mark_repo_due(service, repo, "mark");
  return nlohmann::json{{"asked", true}, {"head", head}, {"checks", asked.checks}, {"results_forgotten", forgotten}};
}

// Reports no errors: a branch whose requests cannot be read is skipped, and if the write fails the
// outcome is not stored, so a later call can settle it again.
void settle_rechecks(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  const seam::TenantStore store = service.tenant_store();
  std::optional<std::vector<MoveVerdict>> verdicts;  // listed once, when a recheck first asks
  // The repo's recheck files, listed once: a move whose branch has none is
  // not read for. A folder that cannot be listed leaves each move read.
  std::optional<std::set<std::string>> files;
  {
    const std::string folder = fmt::format("rechecks/{}/", store::repo_record_dir(repo.repo));
    if (auto listed = seam::store_list(store, folder)) files.emplace(listed->begin(), listed->end());
  }
  for (const MoveView& m : moves) {
    if (!m.head) continue;
    if (files && !files->contains(recheck_file_key(repo.repo, m.from))) continue;
    auto read = read_rechecks(store, repo.repo, m.from);
    if (!read || !*read) continue;
    std::vector<core::Recheck> rechecks = std::move(**read);
    bool settled = false;
    for (core::Recheck& r : rechecks) {
      // A request for a head the move has left stays open and is not settled by the new head's
      // result.
      if (r.outcome || r.head != *m.head) continue;
      // A failed listing counts as no verdicts and is not tried again in this call; then only a
      // move that is landed or green can settle a request.
      if (!verdicts) verdicts = list_repo_verdicts(store, repo.repo).value_or(std::vector<MoveVerdict>{});
      // The verdicts of the head judged since the request: any green one
      // settles it green, else a red move with one settles it red.
      bool judged = false, green = false;
      for (const MoveVerdict& v : *verdicts)
        if (v.head == r.head && v.at >= r.at) {
          // A request made at 100 ignores a verdict booked at 90 and counts one at 100 or 120.
          judged = true;
          green = green || v.green;
        }
      std::optional<std::string> outcome;
      // Green wins when both were booked since the request. Red needs a new verdict as well as the
      // red state, as the move may still show the red that was there before asking.
      if (m.state == "landed" || m.state == "green" || green) outcome = "green";
      else if (judged && m.state == "red") outcome = "red";
      if (!outcome) continue;
      if (*outcome == "green") {
        // The lock covers both the read and the write, so other holders of it cannot change the
        // work in between. Attempts whose push is this head are removed, as the head came out
        // green after all; the file is written only if one was.
        auto held = service.open_work.lock();
        if (auto work = read_open_work(store, repo.repo, m.from); work && *work) {
          Work w = std::move(**work);
          const size_t before = w.attempts.size();
          std::erase_if(w.attempts, [&](const core::Attempt& a) { return a.pushed == r.head; });
          if (w.attempts.size() != before) (void)write_open_work(store, w);
        }
      }
      r.outcome = std::move(outcome);
      r.settled = work_now(service);
      settled = true;
    }
    // One write per branch after all its requests are looked at, and none when nothing was
    // settled.
    if (settled) (void)write_rechecks(store, repo.repo, m.from, rechecks);
  }
}

}  // namespace halvorix::daemon
