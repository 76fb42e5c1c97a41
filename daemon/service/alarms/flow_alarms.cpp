// The alarms about changes on their way through the queue: red targets,
// paused queues, changes not picked up or heads nobody tests, landings that
// did not go, passes that make no progress, moves red or in conflict for
// days, conflicts that wait, and checks that turned out flaky.

#include <algorithm>

#include <fmt/core.h>

#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/train/flow_step.hpp"

namespace halvorix::daemon::alarms {

namespace detail_flow_alarms {

// Returns the first match, or null if there is none. The pointer leads into the caller's vector
// and holds only while that vector lives and is not changed.
const MoveView* first_move_with(const std::vector<MoveView>& moves, std::string_view repo, std::string_view from) {
  for (const MoveView& m : moves)
    if (m.repo == repo && m.from == from) return &m;
  return nullptr;
}

}  // namespace detail_flow_alarms

// A red target is reported for each move that waits on it, but a pause once for the whole repo, so
// a long paused queue does not flood the list.
std::vector<Alarm> queue_alarms(std::string_view repo, const std::vector<MoveView>& moves) {
  std::vector<Alarm> out;
  for (const MoveView& m : moves)
    if (m.wait && m.wait->on == "target")
      out.push_back({"target.red", fmt::format("{} {}", repo, m.from), fmt::format("{} is red; {}", m.to, m.why)});
  for (const MoveView& m : moves)
    if (m.wait && m.wait->on == "paused") {
      // The reason comes from the first paused move, while the count is of all the repo's moves,
      // whether or not they wait on the pause.
      out.push_back({"queue.paused", std::string(repo), fmt::format("{} (the queue holds {} change(s))", m.why, moves.size())});
      break;
    }
  return out;
}

std::vector<Alarm> queue_alarms(const MovesByRepo& moves_by_repo) {
  std::vector<Alarm> out;
  for (const auto& [repo, moves] : moves_by_repo) {
    std::vector<Alarm> more = queue_alarms(repo, moves);
    // The strings are moved out rather than copied; more is dropped right after, so nothing reads
    // its emptied entries.
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<Alarm> flow_stall_alarms(std::string_view repo, const std::vector<std::pair<std::string, std::string>>& stalls) {
  std::vector<Alarm> out;
  for (const auto& [item, text] : stalls) out.push_back({"stall.flow", fmt::format("{} {}", repo, item), text});
  return out;
}

std::vector<Alarm> promotion_blocked_alarms(std::string_view repo, const std::vector<BlockedPromotion>& blocked,
                                            uint64_t claim_secs, uint64_t now) {
  std::vector<Alarm> out;
  for (const BlockedPromotion& b : blocked) {
    // A holder wins over any age, so a claimed item never reads as escalated. The test now >=
    // b.since must come before the subtraction: with unsigned times, a since one second ahead of
    // now would wrap to a huge number and look long overdue.
    const std::string status = b.holder                              ? fmt::format("claimed by {}", *b.holder)
                               : now >= b.since && now - b.since >= claim_secs ? "unclaimed, escalated to the owners"
                                                                               : "out to the repo's sessions and members";
    out.push_back({"promotion.blocked", fmt::format("{} {}", repo, b.item),
                   fmt::format("{} ({}). Next: `halvorix call claim --repo {}`", b.text, status, repo)});
  }
  return out;
}

std::optional<Alarm> stall_live_alarm(uint64_t secs, uint64_t normal_secs, std::string_view what,
                                      std::string_view tenant) {
  // A merge exactly at the normal time is not late yet. The minutes below are rounded down, so
  // 3599 s reads as 59 min.
  if (secs <= normal_secs) return std::nullopt;
  return Alarm{"stall.live", std::string(tenant),
               fmt::format("{} merged {} min ago and is not live (normal: up to {} min)", what, secs / 60,
                           normal_secs / 60)};
}

// Tests each listed change in two stages. One that no pass has taken in is measured from when it
// was first listed against the pick-up limit; one taken in but not judged is measured by the age
// of its head against the test limit. A change gives at most one alarm.
std::vector<Alarm> unseen_change_alarms(const SeenInputs& in, uint64_t now) {
  // States in which a head without a result is expected, so it raises no head.unseen.
  static constexpr std::string_view kQuiet[] = {"gone", "draft", "paused", "landed", "conflict", "superseded"};
  std::vector<Alarm> out;
  for (const auto& [key, entry] : in.listed) {
    const auto& [repo, number] = key;
    // Limits in seconds for a repo without an entry in limits: 120 to be picked up, 1800 to be
    // tested. An entry replaces both at once.
    uint64_t pick_up = 120, test = 1800;
    if (auto it = in.limits.find(repo); it != in.limits.end()) std::tie(pick_up, test) = it->second;
    const std::string subject = fmt::format("{} #{}", repo, number);
    if (!entry.seen) {
      const uint64_t age = age_of(now, entry.first);
      if (age > pick_up)
        out.push_back({"change.unseen", subject,
                       fmt::format("open on the forge for {} s ({}, head {}) and no pass of {} has taken it in: "
                                   "Halvorix has not picked it up yet (`move change={}` finds none); PRs are picked "
                                   "up within {} s here.{}",
                                   age, entry.head, short_head(entry.sha), repo, number, pick_up,
                                   in.pass_note ? in.pass_note(repo) : std::string())});
      // Leaves here even within the limit: a change not taken in has no head that could be overdue
      // for testing.
      continue;
    }
    if (entry.draft || entry.judged) continue;
    // Counted from sha_first, not from first, so an old PR with a fresh push is not overdue at
    // once.
    const uint64_t age = age_of(now, entry.sha_first);
    if (age <= test) continue;
    const MoveView* move = nullptr;
    // moves_by_repo may be null. The iterator is then a blank one that must not be compared with a
    // map's end, which is why the next line tests the pointer first.
    const auto listed_moves = in.moves_by_repo ? in.moves_by_repo->find(repo) : MovesByRepo::const_iterator();
    if (in.moves_by_repo && listed_moves != in.moves_by_repo->end())
      for (const MoveView& m : listed_moves->second)
        if (m.change == number) {
          move = &m;
          break;
        }
    // Without a move there is no state to report, so the change is passed over, as are the quiet
    // states.
    if (!move || std::find(std::begin(kQuiet), std::end(kQuiet), move->state) != std::end(kQuiet)) continue;
    // The optional moot callback has the last word and is asked only about heads that passed every
    // other test.
    if (in.moot && in.moot(repo, entry.head, entry.sha)) continue;
    // If the move still stands at another commit, the text names that commit, which tells a push
    // not yet noticed from a head that is known but untested.
    const std::string where = move->head && *move->head != entry.sha
                                  ? fmt::format("Halvorix still has it at {} ({})", short_head(*move->head), move->state)
                                  : fmt::format("it is {}", move->state);
    const std::string why = move->why.empty() ? std::string() : fmt::format(": {}", move->why);
    out.push_back({"head.unseen", subject,
                   fmt::format("head {} was pushed {} s ago and has no check result; {}{}; heads are tested within {} "
                               "s here",
                               short_head(entry.sha), age, where, why, test)});
  }
  return out;
}

std::vector<Alarm> landing_alarms(const std::map<RepoBranchKey, std::string>& notes) {
  std::vector<Alarm> out;
  for (const auto& [key, note] : notes) {
    // The note's prefix picks the alarm. Any note that starts with neither "refused: " nor "waits:
    // " counts as an infrastructure trouble, so a reworded prefix would silently end up there.
    const char* name = note.starts_with("refused: ") ? "land.refused"
                       : note.starts_with("waits: ") ? "land.waits"
                                                     : "land.infra";
    out.push_back({name, fmt::format("{} {}", key.first, key.second),
                   fmt::format("a merge whose checks passed did not go through; its PRs say why: {}", note)});
  }
  return out;
}

// The subject is the repo alone and the target branch stands only in the text, so two doubted
// branches of one repo give two alarms with the same subject.
std::vector<Alarm> repo_config_alarms(const std::map<RepoBranchKey, std::string>& doubted) {
  std::vector<Alarm> out;
  for (const auto& [key, reason] : doubted)
    out.push_back({"repo.config", key.first,
                   fmt::format(".ci/repo.yaml for moves into {} is not believed (the default ladders stand): {}",
                               key.second, reason)});
  return out;
}

// Every entry becomes an alarm, even one with a count of 0, so the caller must pass only the repos
// that are to be reported.
std::vector<Alarm> pass_empty_alarms(const std::map<std::string, uint64_t>& unjudged) {
  std::vector<Alarm> out;
  for (const auto& [repo, n] : unjudged)
    out.push_back({"pass.empty", repo,
                   fmt::format("{} open PRs into its target branches, and the last pass made no progress on any", n)});
  return out;
}

std::vector<Alarm> move_age_alarms(const std::map<std::tuple<std::string, std::string, std::string>, uint64_t>& since,
                                   uint64_t now) {
  std::vector<Alarm> out;
  for (const auto& [key, at] : since) {
    const auto& [repo, branch, state] = key;
    // Other states may last for days without an alarm.
    if (state != "red" && state != "conflict") continue;
    const uint64_t age = age_of(now, at);
    // The age must be over a full day: 86400 s is still silent, 86401 s reports "24 h". Hours are
    // rounded down, so 90000 s reads as 25 h.
    if (age < 86401) continue;
    out.push_back({"move.age", fmt::format("{} {}", repo, branch), fmt::format("{} for {} h", state, age / 3600)});
  }
  return out;
}

std::vector<Alarm> shadow_stall_alarms(const std::vector<ShadowHeadSeen>& heads, uint64_t now) {
  std::vector<Alarm> out;
  for (const ShadowHeadSeen& h : heads) {
    // An alarm needs a move with a known head, a finish time from the other CI and no comparison
    // yet. The tests also guard the dereferences below.
    if (!h.move || !h.move->head || !h.theirs_at || h.compared) continue;
    const uint64_t age = age_of(now, *h.theirs_at);
    // One hour is allowed for the comparison; the alarm starts at 3601 s, so the text never says
    // less than 60 min.
    if (age < 3601) continue;
    out.push_back({"shadow.stall", fmt::format("{} {}", h.move->repo, h.move->from),
                   fmt::format("the other CI finished {} {} min ago and no comparison is booked ({}: {})",
                               h.move->head->substr(0, 10), age / 60, h.move->state, h.move->why)});
  }
  return out;
}

// Turns the conflict books into alarms, but only for branches whose move is in conflict now. A
// book entry that outlasts its conflict therefore stays silent.
std::vector<Alarm> conflict_alarms(const ConflictBooks& books, const std::vector<MoveView>& moves, uint64_t now) {
  using detail_flow_alarms::first_move_with;
  // Gives the move if it is in conflict, else null, so callers can use it both as a test and to
  // read the move's head.
  const auto in_conflict = [&](const RepoBranchKey& key) -> const MoveView* {
    const MoveView* m = first_move_with(moves, key.first, key.second);
    return m && m->state == "conflict" ? m : nullptr;
  };
  std::vector<Alarm> out;
  const auto subject = [](const RepoBranchKey& key) { return fmt::format("{} {}", key.first, key.second); };
  for (const auto& [key, text] : books.stalled)
    if (in_conflict(key)) out.push_back({"conflict.stalled", subject(key), text});
  for (const auto& [key, wait] : books.awaiting_person)
    if (in_conflict(key))
      out.push_back({"conflict.person", subject(key),
                     fmt::format("waiting {} min for a person: {}", age_of(now, wait.first) / 60, wait.second)});
  // These entries hold the head they were written for. Once a new commit is pushed the move's head
  // differs, and the old refusal is no longer reported. A move without a head gives no alarm
  // either.
  const auto same_head = [&](const char* name, const auto& book) {
    for (const auto& [key, entry] : book) {
      const MoveView* m = in_conflict(key);
      if (m && m->head && *m->head == entry.first) out.push_back({name, subject(key), entry.second});
    }
  };
  same_head("conflict.regenerate_refused", books.refused_regenerations);
  same_head("conflict.driver_undeclared", books.undeclared_drivers);
  return out;
}

std::vector<Alarm> check_flaky_alarms(const std::vector<core::Recheck>& rechecks, uint64_t now) {
  std::vector<Alarm> out;
  for (const core::Recheck& r : rechecks) {
    // Only a recheck that ended green shows the first red to be flaky. settled is tested before it
    // is read, and a result a day old or more is dropped.
    if (r.outcome != "green" || !r.settled || age_of(now, *r.settled) >= 86400) continue;
    // One alarm per check: a recheck that covered three checks gives three, all with the same text
    // but each with its own subject.
    for (const std::string& check : r.checks)
      out.push_back({"check.flaky", fmt::format("{} {}", r.repo, check),
                     fmt::format("red on {}@{} and green when its checks ran again (asked by {}: {})", r.from,
                                 short_head(r.head), r.who, r.reason)});
  }
  return out;
}

}  // namespace halvorix::daemon::alarms
