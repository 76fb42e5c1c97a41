#pragma once
// The forms of the board's records that their shapes do not give: a count
// read as "usize", and the seats keyed by decision type (read from their
// words, written in the types' order). For the .cpp files that read or
// write board records (it carries the full JSON library).

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/board.hpp"
#include "brain/record_form.hpp"

template <>
struct halvorix::base::Codec<halvorix::brain::SeatMap> {
  static halvorix::Result<halvorix::brain::SeatMap> read_json(JsonIn& in);
};

namespace halvorix::brain {

template <>
struct Form<SeatMap> {
  static void text(TextOut& o, const SeatMap& m) {
    o.begin_object();
    for (const auto& [t, seat] : m.by_type) {
      o.key(decision_type_word(t));
      form::write_text(o, seat);
    }
    o.end_object();
  }
};

}  // namespace halvorix::brain
