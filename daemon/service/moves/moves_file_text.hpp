#pragma once
// A moves file's text as last written, kept with the places in it that
// follow the clock (each view's `as_of`, and for a view with count-downs its
// why, its wait's detail and its expected turn), so the same views written
// again at a later time are joined from the kept text with only those places
// made anew.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

class MovesFileText {
 public:
  MovesFileText() = default;
  // `shown_views_json(moves, now)`, where `moves` are the views of `source`
  // each with a stamp of its own (`source` itself or its views stamped).
  // `room`: the size to reserve for the text (the last one's, say).
  MovesFileText(const MoveList& source, const MoveList& moves, uint64_t now, size_t room = 0);

  // Whether the text was written from the views of `source`, so that
  // `rewrite` may stand for `MovesFileText(source, moves, now)`.
  bool holds(const MoveList& source, const MoveList& moves) const;
  // The text of `moves` (the views this text holds, each with a stamp of
  // its own) shown at `now`, made from the kept text.
  void rewrite(const MoveList& moves, uint64_t now);

  const std::string& text() const { return text_; }

 private:
  // A view with count-downs: where its why, wait detail and expected turn stand
  // and what filled them (each count-down's text and the expected turn).
  struct Filled {
    ClockPlaces places;
    std::vector<std::string> parts;
    std::optional<Eta> eta;
  };
  struct Placed {
    size_t as_of_begin = 0;
    size_t as_of_end = 0;
    // Index in `filled_` + 1 (0: the view keeps no count-down).
    size_t filled = 0;
  };

  MoveList source_;
  std::string text_;
  std::vector<Placed> views_;
  std::vector<Filled> filled_;
};

}  // namespace halvorix::daemon
