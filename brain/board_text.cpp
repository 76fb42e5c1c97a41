/*
 * Turns the kept state, the board and the slice into JSON text and reads the state and the slice
 * back. The two codec readers at the top handle a count and the map of seats, whose keys must be
 * decision type names. State text is streamed member by member into a TextOut, with the board
 * written by the same function whether it stands alone or inside the state. The slice instead goes
 * through the pretty writer and has one number respelled afterwards.
 */
#include "brain/board_text.hpp"

#include "base/json_write.hpp"
#include "brain/board_form.hpp"

namespace halvorix::base {

// Takes a number the reader classed as u64. An i64 is refused as an invalid value and an f64 as an
// invalid type, so a count written as a float is an error rather than being rounded.
Result<brain::Usize> Codec<brain::Usize>::read_json(JsonIn& in) {
  HX_ASSIGN(JsonNumber n, in.read_number("usize"));
  switch (n.kind) {
    case JsonNumber::Kind::u64: return brain::Usize(static_cast<size_t>(n.u));
    case JsonNumber::Kind::i64:
      return std::unexpected(in.error_here(detail_json::invalid_value_text(JsonIn::describe(n), "usize")));
    case JsonNumber::Kind::f64: break;
  }
  return std::unexpected(in.error_here(detail_json::invalid_type_text(JsonIn::describe(n), "usize")));
}

Result<brain::SeatMap> Codec<brain::SeatMap>::read_json(JsonIn& in) {
  brain::SeatMap out;
  static constexpr auto names = brain::form::word_names<brain::DecisionType>();
  HX_TRY(in.open('{', "a map"));
  // The loop runs in its own lambda so that a failing key or seat ends the lambda and not the
  // method. Its status then still reaches close below, which an early return from here would skip.
  Status body = [&]() -> Status {
    std::string_view key;
    for (;;) {
      HX_ASSIGN(bool more, in.next_key(key));
      if (!more) return ok();
      // An unknown word is an error that lists the accepted names. It is not skipped the way an
      // unknown key of a record is.
      const std::optional<brain::DecisionType> t = brain::decision_type_from_name(key);
      if (!t)
        return std::unexpected(JsonIn::custom(
            fmt::format("unknown variant `{}`, expected {}", key, JsonIn::one_of(names))));
      brain::Seat seat;
      HX_TRY(json_read_into(in, seat));
      // A decision type given twice keeps the later seat.
      out.by_type.insert_or_assign(*t, std::move(seat));
    }
  }();
  HX_TRY(in.close('}', std::move(body)));
  return out;
}

}  // namespace halvorix::base

namespace halvorix::brain {

bool operator==(const Kept& a, const Kept& b) {
  return a.head == b.head && a.board == b.board && a.models == b.models;
}

Result<Kept> read_kept_text(std::string_view bytes) { return base::from_json_bytes<Kept>(bytes); }

void write_board_text(TextOut& o, const Board& b) { form::write_text(o, b); }

std::string board_text(const Board& b) {
  std::string buf;
  TextOut o(buf);
  write_board_text(o, b);
  return buf;
}

void write_kept_text(TextOut& o, const Head& head, const Board& board,
                     const std::map<std::string, nlohmann::json>& models) {
  o.begin_object();
  o.key("head");
  form::write_text(o, head);
  o.key("board");
  write_board_text(o, board);
  o.key("models");
  form::write_text(o, models);
  o.end_object();
}

// Gives the same members in the same order as the overload above, so the two must be changed
// together. The map's order puts the model names in byte order.
void write_kept_text(TextOut& o, const Head& head, const Board& board,
                     const std::map<std::string, std::string>& model_texts) {
  o.begin_object();
  o.key("head");
  form::write_text(o, head);
  o.key("board");
  write_board_text(o, board);
  o.key("models");
  o.begin_object();
  for (const auto& [name, text] : model_texts) {
    o.key(name);
    // The text goes in as it stands, so it must already be one complete JSON value. Anything else
    // would make the whole state unreadable, head and board included.
    o.raw(text);
  }
  o.end_object();
  o.end_object();
}

Result<Slice> read_slice_text(std::string_view bytes) { return base::from_json_bytes<Slice>(bytes); }

std::string slice_text(const Slice& s) {
  std::string text = base::to_json_pretty(s);
  // The pretty writer spells a positive exponent without its sign: the share
  // (the first member) is written by the brain's float rule.
  const std::string_view key = "\"share\": ";
  // Points just past the key, at the first character of the number. The result of find is used
  // unchecked, so the key must keep this exact spelling and spacing.
  const size_t at = text.find(key) + key.size();
  std::string share;
  write_f64_text(share, s.share);
  // The number ends at the next comma, which holds while another member follows the share. For
  // "share": 0.25, the four characters 0.25 are replaced and the comma stays.
  text.replace(at, text.find(',', at) - at, share);
  return text;
}

nlohmann::json evidence_to_value(const Evidence& e) { return form::to_value(e); }

nlohmann::json swap_to_value(const Swap& s) { return form::to_value(s); }

}  // namespace halvorix::brain
