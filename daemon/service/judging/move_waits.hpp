#pragma once
// What a judged move waits on, from its state and what judging knows of it
// besides: the default wait of each state, and the wait of a change another
// one carries. Move judging stores the result as the move's wait and fills
// its failing checks from the move's verdict (core/judged_checks.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moot.hpp"

namespace halvorix::daemon {

// What move judging knows of a move besides its state.
struct WaitFlags {
  std::optional<uint64_t> parent;         // the change it is stacked on
  std::optional<std::string> waiting_on;  // what a "waiting" move waits on
  bool approval = false;                  // it waits for a person's approval
  bool event = false;                     // it waits for an event
  bool hold = false;                      // it is held
};

// "red", "draft", "compute" (queued), "parent" (blocked), "judging" and
// "conflict" by the state; a green move waits on its approval, then its
// event, its hold, its parent, else on nothing; a waiting move on its word
// when it has one. The detail is the move's `why`; `with` holds the parent's
// number when the wait is on a known parent. Any other state: no wait.
std::optional<Wait> default_wait(const MoveView& move, const WaitFlags& flags);

// On "superseded", the carrier's line (superseded_reason) as the detail and
// its number in `with` unless it is 0; none without a carrier.
std::optional<Wait> superseded_wait(const std::optional<Moot>& moot);

}  // namespace halvorix::daemon
