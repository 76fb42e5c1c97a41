/*
 * Assembles one JSON answer to what a caller or author has to do: red and conflicting work, own
 * moves with their overlaps, questions and issues, and on request the red work of a repo that
 * belongs to nobody. Two short entry points choose the names and `who`; my_work_view does the
 * rest. Items, moves and questions are judged by the same snapshot of moves and the same ownership
 * test, so they agree on whose a change is. Failing to list open work ends the call, while failing
 * to list questions or issues leaves that section empty.
 */
#include "daemon/service/work/my_work.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/record.hpp"
#include "core/red_report.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/events/events.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/judging/work_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/work/claimed_work.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

namespace detail_my_work {

bool has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace detail_my_work

Result<nlohmann::json> my_work_view(TenantService& service, const std::vector<std::string>& names,
                                    std::string_view who, const std::optional<std::string>& repo, bool unowned) {
  using detail_my_work::has;
  const seam::TenantStore store = service.tenant_store();
  // The shared pointer must stay in scope to the end: `moves` and the `move` pointers below refer
  // into the vector it keeps alive.
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  // Forge id -> the member who claimed that login.
  std::map<uint64_t, std::string> claimants;
  // If the claims cannot be read the map stays empty, and ownership rests on recorded owners and
  // author names. When two members claim the same id, emplace keeps the first.
  if (auto claims = read_forge_claims(store))
    for (const auto& [subject, claim] : *claims) claimants.emplace(claim.id, subject);
  const uint64_t now = work_now(service);
  const auto last = agents_last_calls(service);
  HX_ASSIGN(std::vector<Work> works, list_open_work(service));

  auto owner_of = [&](const MoveView& m) {
    auto o = read_branch_owner(store, m.repo, m.from);
    // A failed read counts as no recorded owner, so the author decides.
    return o ? *o : std::optional<std::string>{};
  };
  // A recorded owner takes precedence over a forge claim. If the author's id is claimed by "ann"
  // but the branch is recorded as "bob", "ann" does not own it through the claim; only an author
  // name equal to one of `names` still counts beside the owner.
  auto owned = [&](const MoveView& m, const std::optional<std::string>& owner) {
    for (const auto& n : names) {
      if (owner) {
        if (*owner == n || m.author == n) return true;
      } else {
        if (m.author == n) return true;
        if (m.author_id)
          if (auto it = claimants.find(*m.author_id); it != claimants.end() && it->second == n) return true;
      }
    }
    return false;
  };

  nlohmann::json items = nlohmann::json::array();
  nlohmann::json nobodys = nlohmann::json::array();
  for (const Work& w : works) {
    const MoveView* move = nullptr;
    // The heads must match, so work for commits that have since been replaced is left out, as is
    // work whose move is no longer red or in conflict.
    for (const auto& m : moves)
      if (m.repo == w.repo && m.from == w.from && (m.state == "red" || m.state == "conflict") && m.head &&
          *m.head == w.head) {
        move = &m;
        break;
      }
    if (!move || (repo && *repo != move->repo)) continue;
    const std::optional<std::string> owner = owner_of(*move);
    const bool mine = owned(*move, owner);
    // Compared with `who`, not with `names`: claims are checked against the one caller.
    const bool other_holder = w.claimed_by && *w.claimed_by != who;
    bool as_unowned = false;
    if (!mine) {
      // Work of one's own is shown even when somebody else holds it. Work that is not is hidden
      // while another's claim is live; a claim that has lapsed does not hide it.
      if (other_holder && claim_live(w, now, service.claim, last)) continue;
      // Nobody's means that no owner is recorded and no member has claimed the author's forge id.
      // An author without an id counts as unclaimed.
      const bool nobody = !owner && !(move->author_id && claimants.contains(*move->author_id));
      // Unowned work is given only when asked for and only for a named repo; without `repo` the
      // flag has no effect.
      if (!(unowned && repo && *repo == move->repo && nobody)) continue;
      as_unowned = true;
    }
    const std::vector<config::Rung> ladder = ladder_for_item(service, w);
    const std::string kind(base::to_word(w.kind));
    const core::ReportedWork reported{kind, w.from, w.to, w.items, w.attempts, w.handed_back,
                                      op_answers("recheck")};
    auto [step, rung] = core::escalation_step_text(reported, ladder_attempts(ladder));
    const std::string change = move->change ? fmt::format(" #{}", *move->change) : std::string();
    const std::string line = fmt::format("{}{} {}: {}", w.repo, change, w.from, step);
    // Kind, item and head are taken from the shared work view; a key missing there becomes null
    // instead of an error.
    const nlohmann::json view = work_item_json(service, w);
    nlohmann::json e{{"repo", w.repo},
                     {"from", w.from},
                     {"change", move->change ? nlohmann::json(*move->change) : nlohmann::json(nullptr)},
                     {"kind", view.value("kind", nlohmann::json())},
                     {"item", view.value("item", nlohmann::json())},
                     {"head", view.value("head", nlohmann::json())},
                     {"rung", base::to_json_value(rung)},
                     {"line", line},
                     {"text", core::write_red_report(reported, line)}};
    // Only unowned entries carry the author and the holder. `mapped` is false by construction,
    // since a claimed author id has ruled the entry out above.
    if (as_unowned) {
      e["author"] = {{"forge", move->author ? nlohmann::json(*move->author) : nlohmann::json(nullptr)},
                     {"mapped", false}};
      e["claimed_by"] = w.claimed_by ? nlohmann::json(*w.claimed_by) : nlohmann::json(nullptr);
      nobodys.push_back(std::move(e));
    } else {
      items.push_back(std::move(e));
    }
  }

  nlohmann::json own_moves = nlohmann::json::array();
  // Moves in any state are taken here, not only red ones, provided the caller owns them.
  for (const auto& m : moves) {
    if (repo && m.repo != *repo) continue;
    if (!owned(m, owner_of(m))) continue;
    auto v = serialize_move_view(m);
    // A move that cannot be serialized is left out rather than failing the whole answer.
    if (!v) continue;
    // The other open changes whose edits meet this one's; null until a pass
    // has kept the touch of its head.
    auto overlaps = overlapping_changes(service, m.repo, m.from, moves);
    (*v)["overlaps"] = overlaps ? std::move(*overlaps) : nlohmann::json(nullptr);
    own_moves.push_back(std::move(*v));
  }
  nlohmann::json questions = nlohmann::json::array();
  if (auto qs = list_questions(store)) {
    // Passes the ownership test on as callbacks. They capture locals by reference, so they must
    // not be kept beyond this call.
    const QuestionOwners owners{
        [&](const MoveView& m) { return owned(m, owner_of(m)); },
        [&](const std::string& r, const std::string& from) { return read_branch_owner(store, r, from); }};
    for (nlohmann::json& q : open_questions_for(std::move(*qs), repo, names, moves, owners))
      questions.push_back(std::move(q));
  }
  nlohmann::json issues = nlohmann::json::array();
  if (auto listed = list_issue_work(store, repo))
    for (nlohmann::json& e : issue_items_for(std::move(*listed), names, repo, now, service.claim, last))
      issues.push_back(std::move(e));
  uint64_t next = 0;
  {
    // The feed lock is held just long enough to copy the number.
    auto feed = events::events_of(service).feed.lock();
    next = feed->seq;
  }
  return nlohmann::json{{"v", 1},         {"who", who},           {"next", next},
                        {"items", items}, {"moves", own_moves},   {"issues", issues},
                        {"questions", questions}, {"unowned", nobodys}};
}

// A caller may go by several names, and a match on one of them makes a change theirs, while `who`
// stays the single caller for comparing claims. Without a caller_names hook the caller's own name
// is the only one.
Result<nlohmann::json> my_work_for_caller(TenantService& service, std::string_view caller,
                                          const std::optional<std::string>& repo, bool unowned) {
  const auto hooks = events::events_hooks(service);
  std::vector<std::string> names =
      hooks->caller_names ? hooks->caller_names(service, caller) : std::vector<std::string>{std::string(caller)};
  return my_work_view(service, names, caller, repo, unowned);
}

// The login serves both as the only name and as `who`. Unowned work is not requested, so that
// section comes back as an empty array.
Result<nlohmann::json> my_work_for_author(TenantService& service, std::string_view login,
                                          const std::optional<std::string>& repo) {
  return my_work_view(service, {std::string(login)}, login, repo, false);
}

}  // namespace halvorix::daemon
