#pragma once
// Handing out a move's work item: whether judging adds a `Dispatch` action
// for a move, what carrying one out comes to (nothing, a newer push, a red
// that stands on the target, or the item handed to the author), and the
// carrying out itself.
//
// A red that stands on the target (every row the verdict charged the move
// with fails on the target's own run too) is not the author's: the first
// time a move's head is found so, the move's booked verdicts are dropped
// and it is judged again; the heal says why.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "core/work_item.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_action.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// What judging knows of a move when it decides on its work item.
struct DispatchFacts {
  bool paused = false;      // the repo is paused
  bool current = false;     // a verdict judged by an engine that still counts
  bool passed = false;      // that verdict is green
  bool has_items = false;   // it charges the move with work items
  bool hold = false;        // a known hold speaks for the red
  bool superseded = false;  // the moot step holds a record for the head
  bool rules_wait = false;  // rule files it changes wait for a person's approval of this head
};

// Whether judging adds a `Dispatch` of a fix for the move's head: a current
// red of its own with items, in a repo that is not paused, not under a
// known hold, not superseded and with no rule files awaiting approval.
bool dispatches_fix(const DispatchFacts& facts);

// What carrying out a `Dispatch` comes to.
enum class DispatchStep : uint8_t {
  nothing,     // a fix without a verdict, or with a verdict of no items
  newer_push,  // the open change's head is not the action's
  standing,    // every row charged fails on the target's own run too
  hand_out,    // the item goes to the author
};
// A fix with nothing to hand out gives nothing; any item superseded by a
// newer push of the change gives newer_push; a fix all of whose charged rows
// fail on the target too is standing; the rest is handed out.
DispatchStep dispatch_step(const MoveAction& action, const std::optional<MoveVerdict>& verdict,
                           std::optional<std::string_view> change_head);

// The items of the open work a `Dispatch` writes: a fix's are the verdict's;
// a rebase or advice takes the verdict's items when the verdict is of the
// action's head and charges some, else one item naming the move (check
// "conflict" with the rebase it asks for, or "advice").
std::vector<core::WorkItem> dispatched_items(std::string_view repo, std::string_view branch, std::string_view to,
                                             const std::optional<MoveVerdict>& verdict, const MoveAction& action);

// "{branch}: red at {head}, but every row it was charged with fails on
// {to}'s own run at {target commit} too: standing, not routed", heads cut to
// 10 characters.
std::string standing_red_text(std::string_view branch, std::string_view head, std::string_view to,
                              std::string_view target_commit);

// Carries out a `Dispatch` action of a move (see `dispatch_step`): a
// standing red is reclassified once per head (its verdicts dropped, the
// heal "red.reclassified" recorded, the repo marked due); a red of the
// move's own keeps its red logs (best effort); an item handed out writes
// the open-work record of its kind once per head and raises it. Fails with
// the store's error.
Status carry_out_dispatch(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                          std::string_view branch, std::string_view to, const std::optional<OpenChange>& change,
                          const std::optional<MoveVerdict>& verdict, const MoveAction& action);

}  // namespace halvorix::daemon
