/*
 * Turns a move's Dispatch action into at most one open-work record. carry_out_dispatch asks
 * dispatch_step what the action comes to, then either stops, drops a standing red's record so that
 * the move is judged again, or writes the items from dispatched_items and raises them. Two guards
 * keep repeated calls for one head from repeating this: the service's standing_reds set and the
 * head kept in the stored work record.
 */
#include "daemon/service/judging/move_dispatch.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/dismissals.hpp"
#include "daemon/service/work/raise.hpp"
#include "seam/why.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

bool dispatches_fix(const DispatchFacts& f) {
  return !f.paused && f.current && !f.passed && f.has_items && !f.hold && !f.superseded && !f.rules_wait;
}

// The order of the tests settles overlaps: a fix without items gives nothing even after a newer
// push, and a newer push wins over a standing red. The first test also guarantees that a fix has a
// verdict by the time red_is_standing dereferences it.
DispatchStep dispatch_step(const MoveAction& action, const std::optional<MoveVerdict>& verdict,
                           std::optional<std::string_view> change_head) {
  const bool fix = action.item == "Fix";
  if (fix && (!verdict || verdict->items.empty())) return DispatchStep::nothing;
  // With no open change, or one whose head is empty, there is nothing to compare and the action
  // goes on.
  if (change_head && !change_head->empty() && *change_head != action.head) return DispatchStep::newer_push;
  if (fix && red_is_standing(*verdict)) return DispatchStep::standing;
  return DispatchStep::hand_out;
}

std::vector<core::WorkItem> dispatched_items(std::string_view repo, std::string_view branch, std::string_view to,
                                             const std::optional<MoveVerdict>& verdict, const MoveAction& action) {
  // For a rebase or advice the verdict's head must equal the action's, so charges made against
  // another commit are not handed out for this one. A fix skips that comparison.
  if (action.item == "Fix" || (verdict && verdict->head == action.head && !verdict->items.empty()))
    return verdict ? verdict->items : std::vector<core::WorkItem>{};
  core::WorkItem item;
  item.repo = std::string(repo);
  item.branch = std::string(branch);
  item.to = std::string(to);
  item.head = action.head;
  // For branch topic onto main the excerpt reads "topic at 0123456789 does not merge onto main:
  // rebase it onto main"; advice leaves the excerpt unset.
  if (action.item == "Rebase") {
    item.check = "conflict";
    item.excerpt = fmt::format("{} at {} does not merge onto {}: rebase it onto {}", branch,
                               core::first_chars(action.head, 10), to, to);
  } else {
    item.check = "advice";
  }
  return {item};
}

std::string standing_red_text(std::string_view branch, std::string_view head, std::string_view to,
                              std::string_view target_commit) {
  return fmt::format("{}: red at {}, but every row it was charged with fails on {}'s own run at {} too: standing, "
                     "not routed",
                     branch, core::first_chars(head, 10), to, core::first_chars(target_commit, 10));
}

Status carry_out_dispatch(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                          std::string_view branch, std::string_view to, const std::optional<OpenChange>& change,
                          const std::optional<MoveVerdict>& verdict, const MoveAction& action) {
  seam::WhyGuard why = seam::push_why("pass", branch, "");
  const std::optional<std::string_view> change_head =
      change ? std::optional<std::string_view>(change->head()) : std::nullopt;
  switch (dispatch_step(action, verdict, change_head)) {
    case DispatchStep::nothing:
    case DispatchStep::newer_push:
      return ok();
    case DispatchStep::standing: {
      // The head is part of the key, so a later push that also stands on the target is
      // reclassified in its turn.
      const std::tuple<std::string, std::string, std::string> key{repo.repo, std::string(branch), action.head};
      if (service.standing_reds.lock()->contains(key)) return ok();
      const std::string text = standing_red_text(branch, action.head, to, verdict->to_sha);
      HX_TRY(null_out_record(store, repo.repo, branch));
      // Inserted only after the record was dropped: if that fails, the function has already
      // returned and a later call can try again.
      service.standing_reds.lock()->insert(key);
      record_heal(service, "red.reclassified", repo.repo, fmt::format("{}; judged again", text));
      // Marking the repo due is what gets the move looked at again now that its record is gone.
      events::mark_repo_due(service, repo.repo, "mark");
      return ok();
    }
    case DispatchStep::hand_out:
      break;
  }
  // A head whose item a person dismissed raises none again.
  HX_ASSIGN(const bool dismissed, head_dismissed(store, repo.repo, branch, action.head));
  if (dismissed) return ok();
  const bool fix = action.item == "Fix";
  // Only a fix has red logs to keep, and dispatch_step has already turned away a fix without a
  // verdict, so the dereference holds.
  for (const std::string& red : fix ? verdict->reds : std::vector<std::string>{}) {
    // A red may have an entry with an empty run key, which cannot lead to a log; the search passes
    // over it to one with a key.
    auto run = std::find_if(verdict->keys.begin(), verdict->keys.end(),
                            [&](const auto& k) { return std::get<0>(k) == red && !std::get<1>(k).empty(); });
    if (run == verdict->keys.end()) continue;
    // The result is dropped on purpose, so a log that cannot be kept does not hold back the item.
    if (auto log = halvorix::store::read_run_log(store, std::get<1>(*run)))
      (void)keep_red_log(store, repo.repo, branch, red, *log);
  }
  {
    // The lock spans the read, the head comparison and the write, so two callers cannot both find
    // no record and write one. The inner scope releases it before raise_work_item.
    auto held = service.open_work.lock();
    HX_ASSIGN(std::optional<Work> earlier, read_open_work(store, repo.repo, branch));
    if (earlier && earlier->head == action.head) return ok();
    Work work;
    work.whose = core::Whose::yours;
    work.kind = fix ? core::WorkKind::fix : action.item == "Rebase" ? core::WorkKind::rebase : core::WorkKind::advice;
    work.repo = repo.repo;
    work.from = std::string(branch);
    work.to = std::string(to);
    work.head = action.head;
    work.items = dispatched_items(repo.repo, branch, to, verdict, action);
    // The earlier record is needed here, so the count is worked out before write_open_work
    // replaces it.
    work.attempts = attempts_after_push(service, earlier, false, action.head);
    work.at = service.now_secs();
    HX_TRY(write_open_work(store, work));
  }
  // Reached only after a new record was written; without an open change the number and author are
  // passed as absent.
  raise_work_item(service, repo.repo, branch, action.head,
                  change ? std::optional<uint64_t>(change->number()) : std::nullopt,
                  change ? std::optional<std::string>(change->change.author) : std::nullopt,
                  change ? change->change.author_id : std::nullopt);
  return ok();
}

}  // namespace halvorix::daemon
