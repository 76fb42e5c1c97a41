/*
 * Moves a repo's open-work records along as its changes do: it closes items whose change ended or
 * moved on, refunds fixes whose failure is gone, and sends stalled items up their ladder. Each
 * step lists the repo's work afresh, so a record closed by one step is not met by the next. That
 * listing is taken without the open-work lock; retire_unchanged and the refund step take the lock
 * and read the record again before they act on it. The moves handed in decide where a change
 * stands, with the listed changes or followed merges asked where no move is found.
 */
#include "daemon/service/work/work_life.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/dismissals.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "daemon/service/work/judgements.hpp"
#include "daemon/service/work/raise.hpp"
#include "daemon/service/work/work_state.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_work_life {

std::string short_head(std::string_view head) { return std::string(head.substr(0, std::min<size_t>(head.size(), 10))); }

// The repo's open-work records; an unreadable folder counts as empty.
std::vector<Work> repo_work(TenantService& service, std::string_view repo) {
  auto listed = read_work_dir(service.tenant_store(), fmt::format("open-work/{}/", store::repo_record_dir(repo)));
  if (!listed) return {};
  std::vector<Work> out;
  // The record's own `repo` decides, not the folder it was found in.
  for (Work& w : *listed)
    if (w.repo == repo) out.push_back(std::move(w));
  return out;
}

// The source branches of the repo's listed changes; none before its first
// listing.
std::optional<std::set<std::string>> listed_branches(TenantService& service, std::string_view repo) {
  auto listed = repo_tables(service).listed_changes.read();
  auto it = listed->find(std::string(repo));
  if (it == listed->end()) return std::nullopt;
  std::set<std::string> out;
  for (const OpenChange& c : it->second) out.insert(c.from());
  return out;
}

// Closes the record with a heal that says why (a failed heal when the close
// failed); true when it was closed.
bool retire(TenantService& service, const Work& work, std::string_view why) {
  const std::string subject = fmt::format("{} {}", work.repo, work.from);
  // The close comes first, so that the heal reports a retirement only once it has happened.
  if (auto closed = close_open_work(service.tenant_store(), work.repo, work.from); !closed) {
    service_failed_heal(service, "retired.work", subject, closed.error().to_string());
    return false;
  }
  service_heal(service, "retired.work", subject, why);
  return true;
}

void publish_retired(TenantService& service, const Work& work, std::string_view why) {
  events::publish_event(service, "work_retired", work.repo, work.from, "retired", why, std::nullopt,
                        nlohmann::json{{"kind", base::to_word(work.kind)}, {"to", work.to}, {"head", work.head},
                                       {"why", why}});
}

// Retires the record only when, read again under the work lock, it stands
// as it was listed (and `still` holds of it).
template <typename Still>
bool retire_unchanged(TenantService& service, const Work& listed, std::string_view why, Still still) {
  // The lock is held from the second read through the close. A claim, a new attempt or a new head
  // booked since the listing makes the records differ, and the item is then left alone.
  auto held = service.open_work.lock();
  auto again = read_open_work(service.tenant_store(), listed.repo, listed.from);
  if (!again || !*again || !(**again == listed) || !still(**again)) return false;
  return retire(service, **again, why);
}

// The states after which a move asks for no more work; a draft is not among them and is handled
// apart.
bool ended_state(std::string_view state) { return state == "gone" || state == "superseded" || state == "landed"; }

// The minutes of a limit, rounded up.
uint64_t minutes_up(uint64_t secs) { return (secs + 59) / 60; }

// Whether an open tripwire holds the item: its change went to an incident
// that has not yet been cleared for this tenant.
bool tripwire_holds(const std::vector<tripwire::Incident>& incidents, std::string_view tenant, const Work& w) {
  for (const tripwire::Incident& inc : incidents) {
    // Clearing works per tenant: an incident cleared for one tenant goes on holding the items of
    // the others it affected.
    if (inc.cleared_for.contains(std::string(tenant))) continue;
    for (const tripwire::Affected& a : inc.affected)
      if (a.tenant == tenant && a.repo == w.repo && a.from == w.from) return true;
  }
  return false;
}

// Branch and head must both match, since a verdict on an earlier head says nothing about this one.
// The pointer leads into `verdicts`, which must outlive its use.
const MoveVerdict* verdict_of(const std::vector<MoveVerdict>& verdicts, const Work& w) {
  for (const MoveVerdict& v : verdicts)
    if (v.from == w.from && v.head == w.head) return &v;
  return nullptr;
}

}  // namespace detail_work_life

std::optional<std::string> change_end_state(TenantService& service, std::string_view repo,
                                            const std::vector<MoveView>& moves, std::string_view branch) {
  for (const MoveView& m : moves)
    if (m.repo == repo && m.from == branch) {
      if (m.state == "landed") return "landed";
      if (m.state == "gone" || m.state == "superseded") return "closed";
      // A move still open settles the question here. Without this return, a followed merge from an
      // earlier use of the same branch name would report the new change as landed.
      return std::nullopt;
    }
  // A change merged on the forge by hand has no move, but its merge was
  // followed.
  if (auto followed = read_followed(service.tenant_store(), repo))
    for (const Followed& f : *followed)
      if (f.from == branch) return "landed";
  // Also reached when the followed merges cannot be read: an end that is not known counts as still
  // open.
  return std::nullopt;
}

void reopen_ladders(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  namespace d = detail_work_life;
  // Without open work nothing is asked of the listed changes.
  const std::vector<Work> works = d::repo_work(service, repo.repo);
  if (works.empty()) return;
  const std::set<std::string> open = d::listed_branches(service, repo.repo).value_or(std::set<std::string>{});
  TargetLadders ladders;
  for (const Work& w : works) {
    if (w.whose != core::Whose::yours || w.head.empty() || w.claimed_by) continue;
    std::string why;
    bool gone = false;
    if (const MoveView* m = work_move(w, moves)) {
      // The ladder opens again only for a head that is known and differs from the item's; a pushed
      // item is left as it is.
      if (!m->head || *m->head == w.head || w.pushed) continue;
      // Rungs still left keep the item: with two rungs and two attempts it is spent, but with one
      // of those attempts handed back only one step counts and the record stays.
      if (steps_spent(w) < ladders.for_item(service, w).size()) continue;
      why = fmt::format("its ladder was spent on {}, and {} was pushed since: the ladder opens again for the new head",
                        d::short_head(w.head), d::short_head(*m->head));
    } else {
      // A branch can be listed as open without having a move yet; its item is kept.
      if (open.contains(w.from)) continue;
      why = "its change is merged or closed: nothing is left to fix or rebase";
      gone = true;
    }
    if (!d::retire_unchanged(service, w, why, [](const Work&) { return true; })) continue;
    // The dismissal goes only with a change that ended, and only after the record was really
    // closed; a new head on a live change leaves it in place.
    if (gone) (void)remove_dismissal(service.tenant_store(), w.repo, w.from);
  }
}

void retire_finished_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  namespace d = detail_work_life;
  const std::set<std::string> promotions = promotion_branches(service, repo.repo);
  for (const Work& w : d::repo_work(service, repo.repo)) {
    std::optional<std::string> why;
    // The prefix of `from` sorts out the items that follow no change. Without these tests they
    // would reach the last branch below and be retired as merged or closed.
    const std::string_view from = w.from;
    // Items about no change (a daemon's hang is the program's own work) are
    // never retired here.
    if (from.starts_with("stall/") || from.starts_with("flake/") || from.starts_with("advice/") ||
        from.starts_with("hang/"))
      continue;
    if (from.starts_with("regression/") || from.starts_with("debt/")) {
      // These items hang on their target, not on a source branch. The target counts as alive while
      // it is a promotion branch, a registered target or the source of a move that has not ended,
      // as when `to` names a feature branch that is itself still open.
      if (promotions.contains(w.to)) continue;
      if (std::find(repo.targets.begin(), repo.targets.end(), w.to) != repo.targets.end()) continue;
      const bool live_source = std::any_of(moves.begin(), moves.end(), [&](const MoveView& m) {
        return m.from == w.to && !d::ended_state(m.state);
      });
      if (live_source) continue;
      why = fmt::format("its target {} no longer exists (merged or closed)", w.to);
    } else if (const MoveView* m = work_move(w, moves)) {
      // The order picks the reason given: an ended change first, then a draft, then a moved head.
      // A moved head does not retire an item that is claimed or pushed, as the new head may be the
      // work done for it.
      if (d::ended_state(m->state)) why = fmt::format("its change is {}", m->state);
      else if (m->state == "draft") why = "its change is a draft: nothing is asked of a draft";
      else if (!w.head.empty() && m->head && *m->head != w.head && !w.claimed_by && !w.pushed)
        why = fmt::format("its change moved to {}: the item was for {}", d::short_head(*m->head), d::short_head(w.head));
    } else {
      why = "its change has no open request: it merged or was closed";
    }
    if (!why) continue;
    // The event goes out only after a close that succeeded, so listeners hear of no retirement
    // that failed.
    if (d::retire(service, w, *why)) d::publish_retired(service, w, *why);
  }
}

// Each item is read again under the lock and taken through the numbered tests; the first that
// settles it ends its turn. An item that passes them all is written with a new attempt and raised
// after the lock is given back.
void refund_and_escalate(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  namespace d = detail_work_life;
  const seam::TenantStore store = service.tenant_store();
  // Read when an item first asks: a repo without work decides nothing by
  // the time.
  core::ReadOnce now_of([&] { return work_now(service); });
  const uint64_t interval = service.pass;
  const std::map<std::string, uint64_t> agents = agents_last_calls(service);
  const std::vector<MoveVerdict> verdicts = list_repo_verdicts(store, repo.repo).value_or(std::vector<MoveVerdict>{});
  std::optional<std::vector<tripwire::Incident>> tripwires;  // read once, when an item first asks
  TargetLadders ladders;
  for (const Work& listed : d::repo_work(service, repo.repo)) {
    // Both are declared outside the locked block because the raise below it needs them; `raised`
    // stays empty unless the new record was written.
    const MoveView* move = nullptr;
    std::optional<Work> raised;
    {
      auto held = service.open_work.lock();
      auto again = read_open_work(store, listed.repo, listed.from);
      if (!again || !*again) continue;
      Work w = std::move(**again);
      // Without a head there is no verdict to match, and an item without a verdict is neither
      // refunded nor, if it is a fix, moved up.
      const MoveVerdict* verdict = w.head.empty() ? nullptr : d::verdict_of(verdicts, w);

      // 1. Refund: the head's own failure is gone.
      if (w.kind == core::WorkKind::fix && verdict && (verdict->green || verdict->items.empty() || red_is_standing(*verdict))) {
        // A holder heard from within one pass interval may still be at work, so the refund waits.
        // With an interval of 60, a last call 50 seconds ago waits and one 61 seconds ago does
        // not; a holder with no known call does not delay it either.
        if (w.claimed_by) {
          auto seen = agents.find(*w.claimed_by);
          if (seen != agents.end()) {
            const uint64_t now = now_of();
            if ((now > seen->second ? now - seen->second : 0) <= interval) continue;
          }
        }
        if (!close_open_work(store, w.repo, w.from)) continue;
        if (!w.attempts.empty())
          service_heal(service, "rungs.refunded", fmt::format("{} {}", w.repo, w.from),
                       fmt::format("{} escalation step(s) spent on a failure its head {} no longer has: refunded",
                                   w.attempts.size(), d::short_head(w.head)));
        continue;
      }
      // 2. A tripwire in force holds it.
      if (w.pushed || w.head.empty()) continue;
      if (!tripwires) tripwires = tripwire::load_tripwires(service.home, service.tenant);
      if (d::tripwire_holds(*tripwires, service.tenant, w)) continue;
      // 3. Where it stands.
      move = work_move(w, moves);
      // Time runs out only on a move that is still red or in conflict at the very head the item
      // was raised for.
      if (!move || (move->state != "conflict" && move->state != "red") || !move->head || *move->head != w.head)
        continue;
      // A rebase needs no verdict, but a fix without one has nothing to show that its head still
      // fails.
      if (w.kind == core::WorkKind::fix && !verdict) continue;
      // 4. The rung.
      const std::vector<config::Rung> ladder = ladders.for_item(service, w);
      const uint64_t spent = steps_spent(w);
      // A spent ladder has no rung to climb to, so the item stays as it is.
      if (spent >= ladder.size()) continue;
      const config::Rung& rung = ladder[spent];
      // 5. The time limit.
      const uint64_t limit = w.lease ? *w.lease : rung.timeout ? *rung.timeout : 3600;
      // 6. Whether it moves on.
      bool moves_on = false;
      // `held` is the time taken by claims that have lapsed. The limit it is measured against is
      // the item's own lease, else the rung's timeout, else 3600 seconds.
      const bool held_enough = w.held >= limit;
      if (!w.claimed_by) {
        // Time during which nobody held the item does not count against the rung.
        moves_on = held_enough;
      } else {
        uint64_t current = 0;
        if (w.claimed_at) {
          const uint64_t now = now_of();
          // Under the default limit the clock starts again at the agent's last call, so one that
          // keeps reporting is not cut off; a lease or rung timeout counts from the claim itself.
          // Claimed at 1000, last heard at 4000 and now 5000 gives 1000 seconds by default, but
          // 4000 under a set limit.
          uint64_t began = *w.claimed_at;
          if (!w.lease && !rung.timeout)
            if (auto seen = agents.find(*w.claimed_by); seen != agents.end()) began = std::max(began, seen->second);
          // Lapsed time counts too: 3000 held before and 700 in this claim make 3700, past a limit
          // of 3600. A start later than now adds zero instead of wrapping round.
          current = w.held + (now > began ? now - began : 0);
        }
        moves_on = held_enough || (w.claimed_at && current >= limit);
      }
      if (!moves_on) continue;
      // 7.-8. The summary and the new attempt.
      const std::string summary =
          !w.claimed_by || held_enough
              ? fmt::format("claims that lapsed held it {} min and pushed no fix within {} min", w.held / 60,
                            d::minutes_up(limit))
              : fmt::format("{} claimed it and pushed no fix within {} min", *w.claimed_by, d::minutes_up(limit));
      // Booked while `claimed_by` is still set, since the reset further down would lose the name
      // of the holder.
      w.attempts.push_back(
          core::Attempt{static_cast<uint32_t>(w.attempts.size() + 1), rung.name, std::nullopt, summary, w.claimed_by});
      // 9. The claim stays only with lapsed claims behind it and a next rung
      // its holder may take.
      const uint64_t due = steps_spent(w);
      // Here earlier claims used up the time, not the present holder alone, so the holder may
      // carry on if the next rung names no agent or names this one.
      const bool keep_claim = held_enough && w.claimed_by && due < ladder.size() &&
                              (!ladder[due].agent || *ladder[due].agent == *w.claimed_by);
      if (!keep_claim) {
        w.claimed_by.reset();
        w.claimed_at.reset();
      }
      // 10. The record.
      w.held = 0;
      w.at = now_of();
      // A step up that could not be stored is not raised either.
      if (!write_open_work(store, w)) continue;
      raised = std::move(w);
    }
    if (raised && move) {
      // The raise is for the same branch and head as before, so what is remembered of the earlier
      // one is dropped first.
      forget_raised_work(service, raised->repo, raised->from, raised->head);
      raise_work_item(service, raised->repo, raised->from, raised->head, move->change, move->author, move->author_id);
    }
  }
}

void retire_ended_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  namespace d = detail_work_life;
  for (const Work& w : d::repo_work(service, repo.repo)) {
    if (w.whose != core::Whose::yours || w.claimed_by) continue;
    const std::optional<std::string> end = change_end_state(service, repo.repo, moves, w.from);
    if (!end) continue;
    (void)d::retire_unchanged(service, w, fmt::format("its change {}: nothing left to fix or rebase", *end),
                              [](const Work& again) { return !again.claimed_by; });
  }
  auto questions = list_questions(service.tenant_store());
  // The items are already dealt with by now; unreadable questions only skip the second half.
  if (!questions) return;
  // Now stamps the questions closed: the clock is read once one is.
  core::ReadOnce now([&] { return work_now(service); });
  for (Question q : *questions) {
    // A question that has a ruling, is closed or belongs to an issue is left alone, even if its
    // change has ended.
    if (q.repo != repo.repo || q.ruling || q.closed || q.issue) continue;
    const std::optional<std::string> end = change_end_state(service, repo.repo, moves, q.from);
    if (!end) continue;
    q.closed = now();
    q.closed_why = fmt::format("its change {}", *end);
    (void)write_question(service.tenant_store(), q);
  }
}

}  // namespace halvorix::daemon
