#include "daemon/service/moves/moves_file_text.hpp"

#include "base/json_write.hpp"
#include "daemon/service/moves/shown_view.hpp"

namespace halvorix::daemon {

MovesFileText::MovesFileText(const MoveList& source, const MoveList& moves, uint64_t now, size_t room)
    : source_(source) {
  text_.reserve(room);
  views_.reserve(moves.size());
  base::JsonOut out(text_);
  out.begin_array();
  // As shown_views_json writes them: a view's own texts unless it keeps
  // count-downs, else those texts filled at `now`.
  ShownTexts shown;
  ClockPlaces places;
  for (const MoveView& v : moves) {
    Placed placed;
    if (v.count_downs.empty()) {
      write_move_view(out, v, nullptr, places);
    } else {
      Filled filled;
      fill_shown_texts(v, now, shown, &filled.parts);
      write_move_view(out, v, &shown, places);
      filled.places = places;
      filled.eta = std::move(shown.eta);
      filled_.push_back(std::move(filled));
      placed.filled = filled_.size();
    }
    placed.as_of_begin = places.as_of_begin;
    placed.as_of_end = places.as_of_end;
    views_.push_back(placed);
  }
  out.end_array();
}

bool MovesFileText::holds(const MoveList& source, const MoveList& moves) const {
  // A text written holds "[]" at least.
  return !text_.empty() && source_.same(source) && views_.size() == source.size() && views_.size() == moves.size();
}

void MovesFileText::rewrite(const MoveList& moves, uint64_t now) {
  std::string out;
  out.reserve(text_.size() + 64);
  size_t from = 0;
  // The kept text up to the value at [begin, end), then that value: kept
  // as it stands, or written anew; its place becomes the one in `out`.
  const auto place = [&](size_t& begin, size_t& end, bool kept, auto&& write) {
    out.append(text_, from, begin - from);
    const size_t at = out.size();
    if (kept) out.append(text_, begin, end - begin);
    else write();
    from = end;
    begin = at;
    end = out.size();
  };
  std::vector<std::string> parts;
  std::string why;
  std::string detail;
  for (size_t i = 0; i < views_.size(); ++i) {
    Placed& placed = views_[i];
    const MoveView& v = moves[i];
    Filled* filled = placed.filled ? &filled_[placed.filled - 1] : nullptr;
    // The same count-down texts fill the same why and wait detail: only
    // texts that come out otherwise have them filled and written again.
    bool texts_kept = true;
    if (filled) {
      // Made in the room the texts last made here took.
      parts.resize(v.count_downs.size());
      texts_kept = filled->parts.size() == parts.size();
      for (size_t j = 0; j < parts.size(); ++j) {
        parts[j].clear();
        append_count_down_text(parts[j], v.count_downs[j], now);
        if (texts_kept && parts[j] != filled->parts[j]) texts_kept = false;
      }
      if (!texts_kept) {
        fill_shown_why_and_detail(v, parts, why, detail);
        filled->parts.swap(parts);
      }
      place(filled->places.why_begin, filled->places.why_end, texts_kept, [&] { base::json_write_str(out, why); });
    }
    place(placed.as_of_begin, placed.as_of_end, false, [&] { base::json_write_u64(out, v.as_of); });
    if (filled) {
      if (v.wait)
        place(filled->places.detail_begin, filled->places.detail_end, texts_kept,
              [&] { base::json_write_str(out, detail); });
      std::optional<Eta> eta = shown_eta(v, now);
      const bool eta_kept = eta == filled->eta;
      place(filled->places.eta_begin, filled->places.eta_end, eta_kept, [&] {
        base::JsonOut value(out);
        write_eta_value(value, eta);
      });
      if (!eta_kept) filled->eta = std::move(eta);
    }
  }
  out.append(text_, from, text_.size() - from);
  text_.swap(out);
}

}  // namespace halvorix::daemon
