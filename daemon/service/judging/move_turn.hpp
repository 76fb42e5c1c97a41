#pragma once
// A move's expected turn in line: the place the decision step is told (from
// the move's previous view, else from the queue's estimate), and the
// position text a sentence that waits for a machine gets, with the view's
// `eta`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/verdict_text.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

// The queue's estimate as a view's `Eta`.
Eta eta_of(const QueueEta& eta);

// The turn, the first that applies: the previous view's (the first of
// `previous` from the branch) when its wait has a position and an of of at
// least 2 and does not wait on "red" or "landing", with the seconds to its
// wait's `eta`; else the estimate's when its position is at least 2, with
// the seconds to its start. Seconds already past count 0.
std::optional<core::Turn> expected_turn(const std::vector<MoveView>& previous, std::string_view branch,
                                        const std::optional<Eta>& eta, uint64_t now);

// A why that waits for a machine ("Waiting for a machine: ...", "waiting on
// compute ...") gets "; " and the estimate's position text, and the view
// keeps the estimate as its `eta`; any other why is left, and so is the view.
void add_turn_to_why(std::string& why, const std::optional<QueueEta>& eta, MoveView& view, uint64_t now);

}  // namespace halvorix::daemon
