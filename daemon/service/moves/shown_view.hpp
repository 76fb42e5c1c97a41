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

// The time left until `at`, in words: "in under a minute" when less than 60
// seconds are left (a moment past counts as none left), else "in about {}
// min" with the minutes rounded up.
std::string time_left_words(uint64_t at, uint64_t now);

// The part as it reads at `now`.
std::string count_down_text(const CountDown& part, uint64_t now);
// The same text put at the end of `out`.
void append_count_down_text(std::string& out, const CountDown& part, uint64_t now);

// Keeps `part` as the view's part of its slot, in place of the one kept
// there before.
void keep_count_down(MoveView& view, CountDown part);

// Fills each part the view keeps in where its neutral text stands last in the
// why and in the wait's detail; the view then keeps none. A view that keeps
// none (one read back from its file) is left as it is.
void fill_count_downs(MoveView& view, uint64_t now);
MoveView shown_view(MoveView view, uint64_t now);
std::vector<MoveView> shown_views(std::vector<MoveView> views, uint64_t now);
// `move_views_json(shown_views(views, now))`, with no copy of a view that
// keeps no part to fill.
std::string shown_views_json(const std::vector<MoveView>& views, uint64_t now);
// The why alone as shown at `now`.
std::string shown_why(const MoveView& view, uint64_t now);
// The view's why, wait and expected turn as shown at `now`; each of its
// count-downs' texts at `now` in `parts` when given, in the view's order
// (the same texts fill the same why and wait).
void fill_shown_texts(const MoveView& view, uint64_t now, ShownTexts& shown, std::vector<std::string>* parts);
// The why and the wait's detail (empty without a wait) filled from
// `parts`, the texts of the view's count-downs in its order, as
// fill_shown_texts fills them.
void fill_shown_why_and_detail(const MoveView& view, const std::vector<std::string>& parts, std::string& why,
                               std::string& detail);
// The expected turn alone as shown at `now`.
std::optional<Eta> shown_eta(const MoveView& view, uint64_t now);

// A place in line: "position {} of {} in line", then ", starts {}" when the
// start is known, else ", waiting {} min" once it has waited a minute since
// `waiting_since`, then ", results {}" when the verdict's time is known
// (each {} "in under a minute" or "in about {} min", minutes rounded up; a
// time already past counts as 0 seconds left). Its neutral text is the place
// alone.
CountDown place_count_down(uint64_t position, uint64_t of, std::optional<uint64_t> start,
                           std::optional<uint64_t> verdict, std::optional<uint64_t> waiting_since);

// A line's estimate at `now`: with two starts or more, the oldest before
// now, the pace is starts / (now - oldest) and the start is now + position /
// pace (seconds rounded up); it is known while the line moves: until nothing
// has started for 2 / pace + 60 s. The verdict comes the expected running
// time (rounded up) after the start, known when the start is and every check
// has a duration. `waited`: the seconds since it joined the line.
struct LineTimes {
  bool start_known = false;
  uint64_t start = 0;
  bool verdict_known = false;
  uint64_t verdict_at = 0;
  uint64_t waited = 0;
};
LineTimes line_times(const LineEstimate& line, uint64_t now);

// The soonest instant after `now` at which whether the start is known comes
// out otherwise (UINT64_MAX: never).
uint64_t line_known_turn(const LineEstimate& line, uint64_t now);

// The seconds left until `at` as words tell them: 0 under a minute, else
// the minutes rounded up, in seconds.
uint64_t worded_left(uint64_t at, uint64_t now);
// The soonest instant after `now` at which the start's seconds left, as
// words tell them, come out otherwise (UINT64_MAX: never, or not known).
uint64_t line_words_turn(const LineEstimate& line, uint64_t now);

// The place of a line's move: neutral text the place alone, its times worked
// out from the line when shown.
CountDown line_place(const LineEstimate& line);

// Small builders of the parts of a count-down.
CountDown::Piece text_piece(std::string text);
CountDown::Piece clock_piece(CountDown::Piece::Kind kind, uint64_t at);

}  // namespace halvorix::daemon
