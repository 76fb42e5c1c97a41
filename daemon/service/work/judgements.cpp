/*
 * Weighs open-work records against the moves of their branches: whether a record has served its
 * purpose, whether it still applies, what to say when it does not, and which work comes first.
 * Most of it turns on one comparison, the head the record was made for against the head the move
 * has now. Nothing here changes a record; the functions return a reason, a text, a count or an
 * order for the caller to act on.
 */
#include "daemon/service/work/judgements.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "core/value_order.hpp"
#include "daemon/service/json_lists.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_judgements {

std::string short_head(std::string_view commit) { return core::first_chars(commit, 10); }

// Names the states that do not count as blocked, so a state missing from the list is taken as
// live.
bool live_move(const MoveView& m) {
  for (const char* s : {"landed", "paused", "draft", "superseded", "opening", "gone"})
    if (m.state == s) return false;
  return true;
}

}  // namespace detail_judgements

const MoveView* work_move(const Work& work, const std::vector<MoveView>& moves) {
  for (const auto& m : moves)
    if (m.repo == work.repo && m.from == work.from) return &m;
  return nullptr;
}

std::optional<std::string> judge_backlog_item(const Work& work, const MoveView* move, bool open_request_exists,
                                              const std::filesystem::path& mirror) {
  using detail_judgements::short_head;
  // Only unclaimed work of kind `yours` with a head is judged. A claimed record gets no reason
  // here, even when its change has landed.
  if (work.whose != core::Whose::yours || work.head.empty() || work.claimed_by) return std::nullopt;
  if (move) {
    if (move->state == "gone") return std::string("its branch is gone from the forge");
    if (move->state == "landed") return fmt::format("its change merged ({} is in {})", short_head(work.head), work.to);
    if (move->state == "superseded") return fmt::format("another change covers it: {}", move->why);
    // At an unchanged or unknown head the record still describes what is there, so there is no
    // reason to retire it.
    if (!move->head || *move->head == work.head) return std::nullopt;
    // A new head alone is not enough for a fix: it must be green. A red or still queued new head
    // gives no reason.
    if (work.kind == core::WorkKind::fix && move->state == "green")
      return fmt::format("its change moved to {}, and its checks pass: the failure at {} is gone",
                         short_head(*move->head), short_head(work.head));
    // For a rebase the question is whether the new head merges, not whether its checks pass, so
    // even "red" ends the conflict. The state "conflict" is not in the list and leaves the record
    // standing.
    if (work.kind == core::WorkKind::rebase)
      for (const char* s : {"red", "green", "queued", "judging", "waiting", "blocked"})
        if (move->state == s)
          return fmt::format("its change moved to {}, which merges: the conflict of {} is gone",
                             short_head(*move->head), short_head(work.head));
    return std::nullopt;
  }
  // A request is open but the pass has no move for it, so neither a merge nor a closing can be
  // concluded.
  if (open_request_exists) return std::nullopt;
  // With neither a move nor an open request, git decides between the two endings: a head contained
  // in the target was merged, otherwise the change is reported as closed.
  if (zazo::run_git(mirror, {"merge-base", "--is-ancestor", work.head, fmt::format("refs/heads/{}", work.to)}))
    return fmt::format("its change merged ({} is in {})", short_head(work.head), work.to);
  return std::string("its change was closed: no request is open from its branch");
}

bool work_still_current(const Work& work, const std::vector<MoveView>& moves) {
  // Without a head, or for work that is not `yours`, there is nothing to compare, and the work
  // counts as current. The same holds below when no move is found: a missing move is no proof that
  // the change moved on.
  if (work.whose != core::Whose::yours || work.head.empty()) return true;
  const MoveView* m = work_move(work, moves);
  if (!m) return true;
  return (m->state == "red" || m->state == "conflict") && m->head && *m->head == work.head;
}

std::string moved_on_text(const Work& work, const std::vector<MoveView>& moves) {
  using detail_judgements::short_head;
  const MoveView* m = work_move(work, moves);
  if (!m) return "its change moved on: nothing to take at this head";
  // A differing head is named first, because the move's state then speaks of commits this record
  // knows nothing about. The last text is for the same head in another state.
  if (m->head && *m->head != work.head)
    return fmt::format(
        "its change moved on: it is {} at a newer head {} (this item is for {}); nothing to take until that head is "
        "judged",
        m->state, short_head(*m->head), short_head(work.head));
  return fmt::format("its change moved on: it is {} at {}, no longer red or in conflict; nothing to take", m->state,
                     short_head(work.head));
}

// Collects branch names in a set, so a change reached in two ways counts once. It starts with the
// work's own branch, if that has a live move, and then adds what depends on it.
uint64_t blocked_count(const Work& work, const std::vector<MoveView>& moves) {
  using detail_judgements::live_move;
  std::set<std::string> set;
  for (const auto& m : moves)
    if (m.repo == work.repo && live_move(m) && m.from == work.from) set.insert(work.from);
  // Work of kind `us` also holds up the changes that wait on its target or on the branch of one of
  // its items.
  if (work.whose == core::Whose::us) {
    std::set<std::string> targets{work.to};
    for (const auto& item : work.items) targets.insert(item.branch);
    for (const auto& m : moves)
      if (m.repo == work.repo && live_move(m) && targets.contains(m.to) && m.wait && m.wait->phase == "target")
        set.insert(m.from);
  }
  // Repeats until a round adds nothing, since the moves come in no helpful order. With B targeting
  // A and C targeting B, a start of {A} grows to {A, B, C} and gives 3. A name is added only once,
  // so branches that target each other still come to an end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : moves)
      if (m.repo == work.repo && live_move(m) && set.contains(m.to) && set.insert(m.from).second) grew = true;
  }
  return set.size();
}

void backlog_order(std::vector<Work>& works, const std::vector<MoveView>& moves) {
  core::sort_in_value_order(works, [&](const Work& w) {
    return core::ValueKey{false, blocked_count(w, moves), w.at, w.repo, 0, w.from, 0};
  });
}

nlohmann::json brief_work_item(const nlohmann::json& item) {
  nlohmann::json out = nlohmann::json::object();
  // Anything but an object gives an empty object, without the `attempts` and `checks` set below.
  if (!item.is_object()) return out;
  for (const char* k : {"repo", "from", "to", "head", "kind", "whose", "at", "age_secs", "blocks", "holder", "since",
                        "why", "backlog", "claimable", "pushed", "heard_secs", "due", "stale"})
    if (auto it = item.find(k); it != item.end()) out[k] = *it;
  const auto attempts = item.find("attempts");
  // The list is replaced by its length: three attempts become 3, and a missing or malformed list
  // becomes 0.
  out["attempts"] = attempts != item.end() && attempts->is_array() ? attempts->size() : 0;
  nlohmann::json checks = nlohmann::json::array();
  if (auto items = item.find("items"); items != item.end() && items->is_array())
    for (nlohmann::json& c : backlog_failure_briefs(items->get<std::vector<nlohmann::json>>())) checks.push_back(std::move(c));
  // Set even when the item has no list of items, so an object's brief form has an array here,
  // possibly empty.
  out["checks"] = std::move(checks);
  return out;
}

}  // namespace halvorix::daemon
