#pragma once
// A move's expected turn in line: the place the decision step is told (from
// the move's previous view, else from the queue's estimate), and the
// position text a sentence that waits for a machine gets, with the view's
// `eta`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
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
// The seconds are those the turn's text words (`worded_secs_left`): the
// turn changes only when its text would.
std::optional<core::Turn> expected_turn(const std::vector<MoveView>& previous, std::string_view branch,
                                        const std::optional<Eta>& eta, const core::Clock& clock);
// The same with the previous view found (none when the branch has none).
std::optional<core::Turn> expected_turn(const MoveView* previous, const std::optional<Eta>& eta,
                                        const core::Clock& clock);

// The seconds left until `at` as a turn's text words them: 0 while fewer
// than 60 are left (or `at` has passed), else the minutes left, rounded up,
// in seconds. The clock is asked only whether instants have come, so what
// is worked out from the answer turns when the minutes do, not each second.
uint64_t worded_secs_left(const core::Clock& clock, uint64_t at);

// The queue's estimate as a view's place in line (`place_count_down`): a
// line with two starts or more keeps what its times are made of and works
// them out when shown (`line_place`); else the times it holds.
CountDown queue_place(const QueueEta& eta);

// The turn a queued move is told from its line's estimate (`queue_line`),
// when its position is at least 2: the seconds to its start, as words tell
// them, while the start is known. The clock notes the instant at which that
// comes out otherwise: when the words change or the start stops being known.
std::optional<core::Turn> expected_turn(const MoveView* previous, const std::optional<QueueEta>& line,
                                        const core::Clock& clock);

struct TenantService;

// While one lives on a thread, the look-ups there of one repo's views by
// branch (`view_at`) go through an index of the repo's list of views, which
// stands while the takes of the service's views since it was made are the
// look-ups' own, each numbered one after the last; any other take (a writer
// elsewhere, another thread) leaves it behind, and the next look-up makes it
// again. A repo step holds one over its moves. One made while another lives
// on the thread leaves it be.
class ViewLookupRound {
 public:
  ViewLookupRound(const TenantService& service, std::string repo);
  ~ViewLookupRound();
  ViewLookupRound(const ViewLookupRound&) = delete;
  ViewLookupRound& operator=(const ViewLookupRound&) = delete;
  struct Index;

 private:
  std::unique_ptr<Index> index_;
};

// Where the first view from `branch` is in `list`, the repo's list of the
// service's views as the caller's take (numbered `take`) holds it; the
// list's size when none is. The caller's take changes the list only as
// `view_appended` follows.
size_t view_at(const TenantService& service, std::string_view repo, const std::vector<MoveView>& list,
               uint64_t take, std::string_view branch);
// The caller's take (numbered `take`) put `list.back()` at the list's end.
void view_appended(const TenantService& service, std::string_view repo, const std::vector<MoveView>& list,
                   uint64_t take);

// A why that waits for a machine ("Waiting for a machine: ...", "waiting on
// compute ...") gets "; " and the estimate's position text, and the view
// keeps the estimate as its `eta`; any other why is left, and so is the view.
// The text's times are the view's to fill when it is shown (the why holds
// the place alone, the view its count-down).
void add_turn_to_why(std::string& why, const std::optional<QueueEta>& eta, MoveView& view);

}  // namespace halvorix::daemon
