#include "daemon/service/moves/shown_view.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace halvorix::daemon {

namespace detail_shown_view {

std::string in_words(uint64_t at, uint64_t now) {
  const uint64_t left = at > now ? at - now : 0;
  if (left < 60) return "in under a minute";
  return fmt::format("in about {} min", (left + 59) / 60);
}

// `neutral` at its last place in `text` becomes `filled`.
void fill_in(std::string& text, const std::string& neutral, const std::string& filled) {
  if (neutral.empty()) return;
  const size_t at = text.rfind(neutral);
  if (at == std::string::npos) return;
  text.replace(at, neutral.size(), filled);
}

}  // namespace detail_shown_view

CountDown::Piece text_piece(std::string text) {
  return CountDown::Piece{CountDown::Piece::Kind::text, std::move(text), 0};
}

CountDown::Piece clock_piece(CountDown::Piece::Kind kind, uint64_t at) { return CountDown::Piece{kind, {}, at}; }

std::string count_down_text(const CountDown& part, uint64_t now) {
  using Kind = CountDown::Piece::Kind;
  std::string out;
  for (const CountDown::Piece& p : part.pieces) switch (p.kind) {
      case Kind::text:
        out += p.text;
        break;
      case Kind::secs_since:
        out += fmt::format("{}", now > p.at ? now - p.at : 0);
        break;
      case Kind::secs_until:
        out += fmt::format("{}", p.at > now ? p.at - now : 0);
        break;
      case Kind::in_words:
        out += detail_shown_view::in_words(p.at, now);
        break;
      case Kind::waited:
        if (p.at && now >= p.at + 60) out += fmt::format(", waiting {} min", (now - p.at) / 60);
        break;
    }
  return out;
}

void keep_count_down(MoveView& view, CountDown part) {
  std::erase_if(view.count_downs, [&](const CountDown& c) { return c.slot == part.slot; });
  view.count_downs.push_back(std::move(part));
}

void fill_count_downs(MoveView& view, uint64_t now) {
  if (view.count_downs.empty()) return;
  for (const CountDown& c : view.count_downs) {
    const std::string filled = count_down_text(c, now);
    detail_shown_view::fill_in(view.why, c.neutral, filled);
    if (view.wait) detail_shown_view::fill_in(view.wait->detail, c.neutral, filled);
  }
  view.count_downs.clear();
}

MoveView shown_view(MoveView view, uint64_t now) {
  fill_count_downs(view, now);
  return view;
}

std::vector<MoveView> shown_views(std::vector<MoveView> views, uint64_t now) {
  for (MoveView& v : views) fill_count_downs(v, now);
  return views;
}

std::string shown_why(const MoveView& view, uint64_t now) {
  std::string why = view.why;
  for (const CountDown& c : view.count_downs) detail_shown_view::fill_in(why, c.neutral, count_down_text(c, now));
  return why;
}

CountDown place_count_down(uint64_t position, uint64_t of, std::optional<uint64_t> start,
                           std::optional<uint64_t> verdict, std::optional<uint64_t> waiting_since) {
  using Kind = CountDown::Piece::Kind;
  CountDown c;
  c.slot = CountDown::Slot::place;
  c.neutral = fmt::format("position {} of {} in line", position, of);
  c.pieces.push_back(text_piece(c.neutral));
  if (start) {
    c.pieces.push_back(text_piece(", starts "));
    c.pieces.push_back(clock_piece(Kind::in_words, *start));
  } else if (waiting_since && *waiting_since) {
    c.pieces.push_back(clock_piece(Kind::waited, *waiting_since));
  }
  if (verdict) {
    c.pieces.push_back(text_piece(", results "));
    c.pieces.push_back(clock_piece(Kind::in_words, *verdict));
  }
  return c;
}

}  // namespace halvorix::daemon
