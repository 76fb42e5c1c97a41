#pragma once
// A move's view as it is shown or saved at a time: the parts of its sentence
// that follow the clock are filled from the instants judging kept, so a view
// judged at one time and shown at another reads as one judged when shown.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

// The part as it reads at `now`.
std::string count_down_text(const CountDown& part, uint64_t now);

// Keeps `part` as the view's part of its slot, in place of the one kept
// there before.
void keep_count_down(MoveView& view, CountDown part);

// Fills each part the view keeps in where its neutral text stands last in the
// why and in the wait's detail; the view then keeps none. A view that keeps
// none (one read back from its file) is left as it is.
void fill_count_downs(MoveView& view, uint64_t now);
MoveView shown_view(MoveView view, uint64_t now);
std::vector<MoveView> shown_views(std::vector<MoveView> views, uint64_t now);
// The why alone as shown at `now`.
std::string shown_why(const MoveView& view, uint64_t now);

// A place in line: "position {} of {} in line", then ", starts {}" when the
// start is known, else ", waiting {} min" once it has waited a minute since
// `waiting_since`, then ", results {}" when the verdict's time is known
// (each {} "in under a minute" or "in about {} min", minutes rounded up; a
// time already past counts as 0 seconds left). Its neutral text is the place
// alone.
CountDown place_count_down(uint64_t position, uint64_t of, std::optional<uint64_t> start,
                           std::optional<uint64_t> verdict, std::optional<uint64_t> waiting_since);

// Small builders of the parts of a count-down.
CountDown::Piece text_piece(std::string text);
CountDown::Piece clock_piece(CountDown::Piece::Kind kind, uint64_t at);

}  // namespace halvorix::daemon
