#include "daemon/service/moves/shown_view.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/core.h>

#include "base/json_write.hpp"

namespace halvorix::daemon {

namespace detail_shown_view {

// `neutral` at its last place in `text` becomes `filled`.
void fill_in(std::string& text, const std::string& neutral, const std::string& filled) {
  if (neutral.empty()) return;
  const size_t at = text.rfind(neutral);
  if (at == std::string::npos) return;
  text.replace(at, neutral.size(), filled);
}

// One count-down's text in the why, and in the wait's detail when given,
// where its neutral text stands.
void fill_part(const CountDown& part, const std::string& text, std::string& why, std::string* detail) {
  fill_in(why, part.neutral, text);
  if (detail) fill_in(*detail, part.neutral, text);
}

// `time_left_words` put at the end of `out`.
void append_time_left_words(std::string& out, uint64_t at, uint64_t now) {
  const uint64_t left = at > now ? at - now : 0;
  if (left < 60) out += "in under a minute";
  else fmt::format_to(std::back_inserter(out), "in about {} min", (left + 59) / 60);
}

}  // namespace detail_shown_view

std::string time_left_words(uint64_t at, uint64_t now) {
  std::string out;
  detail_shown_view::append_time_left_words(out, at, now);
  return out;
}

LineTimes line_times(const LineEstimate& line, uint64_t now) {
  LineTimes t;
  t.waited = line.since && line.since < now ? now - line.since : 0;
  if (line.started >= 2 && line.oldest < now) {
    const double rate = static_cast<double>(line.started) / static_cast<double>(now - line.oldest);
    t.start = now + static_cast<uint64_t>(std::ceil(static_cast<double>(line.position) / rate));
    // The pace of past starts says when this one starts only while the line
    // moves: once nothing has started for twice the pace's gap and a minute
    // more, the line stands (its machines are busy or gone) and the start
    // is not known.
    const double still = line.newest < now ? static_cast<double>(now - line.newest) : 0.0;
    t.start_known = still <= 2 / rate + 60;
  }
  t.verdict_known = t.start_known && line.durations_known;
  t.verdict_at = t.start + static_cast<uint64_t>(std::ceil(std::max(line.expected_secs, 0.0)));
  return t;
}

uint64_t line_known_turn(const LineEstimate& line, uint64_t now) {
  constexpr uint64_t never = std::numeric_limits<uint64_t>::max();
  if (line.started < 2) return never;
  // Not measured yet: the first second after the oldest start may know it.
  if (now <= line.oldest) return line.oldest + 1;
  const bool known = line_times(line, now).start_known;
  // Known while t - newest <= 2 (t - oldest) / n + 60: with n starts, up to
  // t = (n newest + 60 n - 2 oldest) / (n - 2), and never again after; two
  // starts keep it known for good.
  if (!known || line.started == 2) return never;
  const double n = static_cast<double>(line.started);
  const double last = (n * static_cast<double>(line.newest) + 60 * n - 2 * static_cast<double>(line.oldest)) / (n - 2);
  if (!(last < 1.8e19)) return never;
  uint64_t at = std::max<uint64_t>(now + 1, static_cast<uint64_t>(std::max(last, 0.0)) + 1);
  // The reals round: the instant is settled on the formula itself.
  while (at > now + 1 && !line_times(line, at - 1).start_known) --at;
  while (line_times(line, at).start_known) ++at;
  return at;
}

uint64_t worded_left(uint64_t at, uint64_t now) {
  const uint64_t left = at > now ? at - now : 0;
  return left < 60 ? 0 : (left + 59) / 60 * 60;
}

uint64_t line_words_turn(const LineEstimate& line, uint64_t now) {
  constexpr uint64_t never = std::numeric_limits<uint64_t>::max();
  const LineTimes t = line_times(line, now);
  if (!t.start_known || line.position == 0) return never;
  // The seconds left, ceil(position (t - oldest) / n), grow with t: the
  // words change once they pass w (59 under a minute), at t > oldest + w n /
  // position.
  const uint64_t words = worded_left(t.start, now);
  const double past = words == 0 ? 59.0 : static_cast<double>(words);
  const double bound = static_cast<double>(line.oldest) +
                       past * static_cast<double>(line.started) / static_cast<double>(line.position);
  if (!(bound < 1.8e19)) return never;
  uint64_t at = std::max<uint64_t>(now + 1, static_cast<uint64_t>(bound) + 1);
  auto same = [&](uint64_t when) { return worded_left(line_times(line, when).start, when) == words; };
  while (at > now + 1 && !same(at - 1)) --at;
  while (same(at)) ++at;
  return at;
}

CountDown line_place(const LineEstimate& line) {
  CountDown c = place_count_down(line.position, line.of, std::nullopt, std::nullopt, std::nullopt);
  c.line = line;
  return c;
}

CountDown::Piece text_piece(std::string text) {
  return CountDown::Piece{CountDown::Piece::Kind::text, std::move(text), 0};
}

CountDown::Piece clock_piece(CountDown::Piece::Kind kind, uint64_t at) { return CountDown::Piece{kind, {}, at}; }

void append_count_down_text(std::string& out, const CountDown& part, uint64_t now) {
  using Kind = CountDown::Piece::Kind;
  const auto words = [&](uint64_t at) { detail_shown_view::append_time_left_words(out, at, now); };
  const auto waited = [&](uint64_t since) {
    if (since && now >= since + 60) fmt::format_to(std::back_inserter(out), ", waiting {} min", (now - since) / 60);
  };
  if (part.line) {
    // The pieces place_count_down gives for the line's times at `now`.
    const LineEstimate& line = *part.line;
    const LineTimes t = line_times(line, now);
    fmt::format_to(std::back_inserter(out), "position {} of {} in line", line.position, line.of);
    if (t.start_known) {
      out += ", starts ";
      words(t.start);
    } else {
      waited(line.since);
    }
    if (t.verdict_known) {
      out += ", results ";
      words(t.verdict_at);
    }
    return;
  }
  for (const CountDown::Piece& p : part.pieces) switch (p.kind) {
      case Kind::text:
        out += p.text;
        break;
      case Kind::secs_since:
        fmt::format_to(std::back_inserter(out), "{}", now > p.at ? now - p.at : 0);
        break;
      case Kind::secs_until:
        fmt::format_to(std::back_inserter(out), "{}", p.at > now ? p.at - now : 0);
        break;
      case Kind::in_words:
        words(p.at);
        break;
      case Kind::waited:
        waited(p.at);
        break;
    }
}

std::string count_down_text(const CountDown& part, uint64_t now) {
  std::string out;
  append_count_down_text(out, part, now);
  return out;
}

void keep_count_down(MoveView& view, CountDown part) {
  std::erase_if(view.count_downs, [&](const CountDown& c) { return c.slot == part.slot; });
  view.count_downs.push_back(std::move(part));
}

namespace detail_shown_view {

// The expected turn as the count-downs give it at `now`: a line's place
// makes the view's expected turn the line's at `now`.
void fill_eta(const std::vector<CountDown>& count_downs, uint64_t now, std::optional<Eta>& eta) {
  for (const CountDown& c : count_downs)
    if (c.line && eta && eta->position == c.line->position && eta->of == c.line->of) {
      const LineTimes t = line_times(*c.line, now);
      eta->start = t.start_known ? std::optional<uint64_t>(t.start) : std::nullopt;
      eta->verdict = t.verdict_known ? std::optional<uint64_t>(t.verdict_at) : std::nullopt;
    }
}

// Fills the count-downs into the texts they stand in; each one's text goes
// to `parts` too when asked.
void fill_texts(const std::vector<CountDown>& count_downs, uint64_t now, std::string& why, std::optional<Wait>& wait,
                std::optional<Eta>& eta, std::vector<std::string>* parts = nullptr) {
  if (parts) parts->clear();
  for (const CountDown& c : count_downs) {
    std::string filled = count_down_text(c, now);
    fill_part(c, filled, why, wait ? &wait->detail : nullptr);
    if (parts) parts->push_back(std::move(filled));
  }
  fill_eta(count_downs, now, eta);
}

}  // namespace detail_shown_view

void fill_shown_texts(const MoveView& view, uint64_t now, ShownTexts& shown, std::vector<std::string>* parts) {
  shown.why = view.why;
  shown.wait = view.wait;
  shown.eta = view.eta;
  detail_shown_view::fill_texts(view.count_downs, now, shown.why, shown.wait, shown.eta, parts);
}

void fill_shown_why_and_detail(const MoveView& view, const std::vector<std::string>& parts, std::string& why,
                               std::string& detail) {
  why = view.why;
  if (view.wait) detail = view.wait->detail;
  else detail.clear();
  for (size_t i = 0; i < view.count_downs.size() && i < parts.size(); ++i)
    detail_shown_view::fill_part(view.count_downs[i], parts[i], why, view.wait ? &detail : nullptr);
}

std::optional<Eta> shown_eta(const MoveView& view, uint64_t now) {
  std::optional<Eta> eta = view.eta;
  detail_shown_view::fill_eta(view.count_downs, now, eta);
  return eta;
}

void fill_count_downs(MoveView& view, uint64_t now) {
  if (view.count_downs.empty()) return;
  detail_shown_view::fill_texts(view.count_downs, now, view.why, view.wait, view.eta);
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

std::string shown_views_json(const std::vector<MoveView>& views, uint64_t now) {
  std::string buf;
  base::JsonOut out(buf);
  out.begin_array();
  // Only the texts a view's count-downs stand in are copied and filled, one
  // view after another in the same place, which keeps the room they took.
  ShownTexts filled;
  for (const MoveView& v : views) {
    if (v.count_downs.empty()) {
      write_move_view(out, v);
      continue;
    }
    fill_shown_texts(v, now, filled, nullptr);
    write_move_view(out, v, filled);
  }
  out.end_array();
  return buf;
}

std::string shown_why(const MoveView& view, uint64_t now) {
  std::string why = view.why;
  for (const CountDown& c : view.count_downs) detail_shown_view::fill_part(c, count_down_text(c, now), why, nullptr);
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
