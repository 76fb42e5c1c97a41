/*
 * Announces open work to the feed and the tenant's hooks, works out which attempts survive a new
 * push, and tells a red the target shares from one the move caused. raise_work_item reads the
 * stored work, claims its repo, branch and head in the feed's `raised` set, and builds one report
 * that both the event and the hook carry; forget_raised_work gives that claim back.
 * attempts_after_push asks red_on_target_too whether the old head's red should count against the
 * change at all.
 */
#include "daemon/service/work/raise.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/json_value.hpp"
#include "base/record.hpp"
#include "core/check_output.hpp"
#include "core/red_report.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/work/work_state.hpp"
#include "exec/output_cap.hpp"
#include "exec/run_endings.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_raise {

// One red check of the verdict: its note says it is red on the target too
// with failures of the move's own that nothing disputes, and its complete
// run log names every one of them as failed.
bool red_check_on_target_too(const MoveVerdict& verdict, const seam::TenantStore& store, std::string_view check) {
  // Must match the wording of the verdict's note exactly, mark and punctuation included: with any
  // other text no note is found and the answer is false.
  const std::string own_prefix = fmt::format("\u2717 {}: red on {} too, but this move's own: ", check, verdict.to);
  auto note = std::find_if(verdict.notes.begin(), verdict.notes.end(),
                           [&](const std::string& n) { return n.starts_with(own_prefix); });
  if (note == verdict.notes.end()) return false;
  std::vector<std::string> own;
  // Splits the rest of the note at ", ". For "a, b" the first round stores "a" and leaves "b"; the
  // second finds no comma, stores "b" and empties the rest, which ends the loop.
  for (std::string_view rest = std::string_view(*note).substr(own_prefix.size()); !rest.empty();) {
    const size_t comma = rest.find(", ");
    own.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  const std::string failed_prefix = fmt::format("\u2717 {}: ", check);
  // The judge writes "this change arms"; "this move arms" is read too.
  const std::string arms[] = {fmt::format("~ {}: this move arms ", check), fmt::format("~ {}: this change arms ", check)};
  // Either kind of note ties the red to the move: a value that rose, or a failure named anywhere
  // in a note on what the move arms. One such note is enough for false.
  for (const std::string& n : verdict.notes) {
    if (n.starts_with(failed_prefix) && n.find(" rose ") != std::string::npos) return false;
    if (!n.starts_with(arms[0]) && !n.starts_with(arms[1])) continue;
    for (const std::string& failure : own)
      if (n.find(failure) != std::string::npos) return false;
  }
  // Without a run key for this check there is no log to confirm the failures with, so the answer
  // is false.
  auto run = std::find_if(verdict.keys.begin(), verdict.keys.end(),
                          [&](const auto& k) { return std::get<0>(k) == check; });
  if (run == verdict.keys.end() || std::get<1>(*run).empty()) return false;
  const std::optional<std::string> log = halvorix::store::read_run_log(store, std::get<1>(*run));
  // A log that is cut or ends in an outside kill may lack failures that did happen, so it proves
  // nothing either way.
  if (!log || exec::cut_marker_in_log(*log) || exec::outside_kill_reason(false, 0, *log)) return false;
  if (own.empty()) return true;
  const std::set<std::string> failed = core::parse_test_output(*log);
  // Each failure from the note must be among those parsed from the log: with "a" and "b" noted and
  // only "a" in the log, the answer is false.
  return std::all_of(own.begin(), own.end(), [&](const std::string& f) { return failed.contains(f); });
}

}  // namespace detail_raise

bool red_on_target_too(const MoveVerdict& verdict, const seam::TenantStore& store) {
  if (verdict.green) return false;
  // Guards against a verdict that is not green yet has no check marked "red": the loop would find
  // nothing to object to, and the answer must still be false.
  bool any_red = false;
  for (const auto& [check, outcome] : verdict.checks) {
    if (outcome != "red") continue;
    any_red = true;
    if (!detail_raise::red_check_on_target_too(verdict, store, check)) return false;
  }
  return any_red;
}

bool red_is_standing(const MoveVerdict& verdict) {
  // No items is false, since the loop below would otherwise pass an empty list as standing.
  if (verdict.items.empty()) return false;
  for (const auto& item : verdict.items)
    if (!item.failed.empty() || item.standing.empty()) return false;
  return true;
}

// Reads the work afresh instead of taking it from the caller, so what is announced is what is
// stored. Returns quietly when there is no open work or when it belongs to another head.
void raise_work_item(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head,
                     std::optional<uint64_t> change, const std::optional<std::string>& author,
                     std::optional<uint64_t> author_id, const std::optional<std::string>& given_owner) {
  const seam::TenantStore store = service.tenant_store();
  auto read = read_open_work(store, repo, branch);
  if (!read || !*read) return;
  const Work work = std::move(**read);
  // Comes before the claim below, so a call for an outdated head does not use up that head's
  // announcement.
  if (work.head != head) return;
  {
    // Insert and test are one step under the feed's lock: `second` is false when the key was
    // already there, so of two callers at once only one goes on. The key stays even if queueing
    // the hook fails later; only forgetting it allows another announcement.
    auto feed = events::events_of(service).feed.lock();
    if (!feed->raised.emplace(std::string(repo), std::string(branch), std::string(head)).second) return;
  }

  const std::vector<config::Rung> ladder = ladder_for_item(service, work);
  const std::string kind(base::to_word(work.kind));
  const core::ReportedWork reported{kind, work.from, work.to, work.items, work.attempts, work.handed_back,
                                      op_answers("recheck")};
  auto [step_text, rung] = core::escalation_step_text(reported, ladder_attempts(ladder));
  const std::string change_text = change ? fmt::format(" #{}", *change) : std::string();
  const std::string title = fmt::format("{}{} {}: {}", repo, change_text, branch, step_text);
  const std::string text = core::write_red_report(reported, title);
  std::optional<std::string> owner = given_owner;
  // An owner given by the caller wins over the recorded one; a failed lookup leaves the owner null
  // and does not stop the announcement.
  if (!owner)
    if (auto o = read_branch_owner(store, repo, branch)) owner = std::move(*o);

  // The other open changes whose edits meet this one's, from the touches
  // the passes keep; null while this head's touch is not known.
  std::vector<MoveView> moves;
  {
    // Copied inside the block, so the read lock is released before the overlaps are worked out.
    auto held = service.moves.read();
    if (auto it = held->find(std::string(repo)); it != held->end()) moves = it->second;
  }
  std::optional<nlohmann::json> overlaps = overlapping_changes(service, repo, branch, moves);

  // Shared by the event and the hook notice. The notice takes it by move, so the event has to be
  // published first. Unknown values are written as null, so the keys are present in each
  // announcement.
  nlohmann::json data{{"head", work.head},
                      {"to", work.to},
                      {"kind", kind},
                      {"items", base::to_json_value(work.items)},
                      {"rung", base::to_json_value(rung)},
                      {"author", author ? nlohmann::json(*author) : nlohmann::json(nullptr)},
                      {"author_id", author_id ? nlohmann::json(*author_id) : nlohmann::json(nullptr)},
                      {"owner", owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)},
                      {"text", text},
                      {"overlaps", overlaps ? std::move(*overlaps) : nlohmann::json(nullptr)}};
  events::publish_event(service, "work_item", repo, branch, "raised", step_text, change, data);

  // With three rungs, two steps spent is still `work.item` and three is `ladder.exhausted`. An
  // empty ladder counts as exhausted at once.
  const bool exhausted = steps_spent(work) >= ladder.size();
  events::HookNotice notice{exhausted ? "ladder.exhausted" : "work.item", service.tenant, title, text,
                            std::string(repo), "", std::move(data)};
  const auto hooks = events::events_hooks(service);
  // Without a hook queue the announcement ends here; the feed event is already out.
  if (!hooks->queue_hook_notice) return;
  if (auto queued = hooks->queue_hook_notice(service, notice, work_now(service)); !queued)
    service_failed_heal(service, "hook.queue", "work.item", queued.error().to_string());
}

// Takes the same three values raise_work_item inserts; a key that is not there is no error. Call
// it before raising rewritten work again, or the raise returns early.
void forget_raised_work(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head) {
  auto feed = events::events_of(service).feed.lock();
  feed->raised.erase({std::string(repo), std::string(branch), std::string(head)});
}

// The tests run in order: no work, then whether the old red was the change's, then whether this
// push is a new step, then whether a rung is left. Only after all of them may an attempt be added.
std::vector<core::Attempt> attempts_after_push(TenantService& service, const std::optional<Work>& work,
                                               bool conflict, std::string_view new_head) {
  if (!work) return {};
  // Asked only of a fix that meets a red again. If the verdicts cannot be listed the test is
  // skipped and the attempts are treated as the change's own.
  if (!conflict && work->kind == core::WorkKind::fix && !work->head.empty()) {
    if (auto verdicts = list_repo_verdicts(service.tenant_store(), work->repo)) {
      for (const auto& v : *verdicts) {
        // The first verdict for this branch and the old head decides, and later ones are not
        // looked at.
        if (v.from != work->from || v.head != work->head) continue;
        if (v.green || v.items.empty() || red_on_target_too(v, service.tenant_store())) return {};
        break;
      }
    }
  }
  // Nothing new to count: the old head is unknown, the head did not change, or the work already
  // has `pushed` set.
  if (work->head.empty() || work->head == new_head || work->pushed) return work->attempts;
  const std::vector<config::Rung> ladder = ladder_for_item(service, *work);
  const uint64_t spent = steps_spent(*work);
  // Starts afresh once the ladder is spent, and also keeps `spent` a valid index for
  // `ladder[spent]` below.
  if (spent >= ladder.size()) return {};
  std::vector<core::Attempt> out = work->attempts;
  // When the kind changes, such as a fix that now meets a conflict, the old attempts are kept but
  // this push is not counted as one.
  const bool matches = conflict ? work->kind == core::WorkKind::rebase : work->kind == core::WorkKind::fix;
  if (matches) {
    // The number follows the stored attempts, while the rung follows the steps spent: with two of
    // each, this becomes attempt 3 under `ladder[2]`, the third rung.
    core::Attempt next;
    next.n = static_cast<uint32_t>(out.size() + 1);
    next.prompt = ladder[spent].name;
    next.pushed = std::string(new_head);
    next.summary = fmt::format("its author pushed {}: still {}", new_head.substr(0, 10),
                               conflict ? "in conflict" : "red");
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace halvorix::daemon
