#pragma once
// The texts of the board: a tenant's brain/state.json (one Kept record,
// compact) and the install's host/brain/slice.json (pretty), read back by
// one set of rules: a record from an object (keys in any order, an unknown
// key skipped, a key given twice refused) or from an array of its fields in
// declared order; only white space after the value; at most 127 levels
// open; every refusal with its line and column. And the value forms in
// which a swap and its evidence leave the board (facts, statuses).

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "brain/board.hpp"
#include "brain/json_text.hpp"

namespace halvorix::brain {

Result<Kept> read_kept_text(std::string_view bytes);
// The whole state text: {"head":..,"board":..,"models":{..}}, compact.
void write_kept_text(TextOut& o, const Head& head, const Board& board,
                     const std::map<std::string, nlohmann::json>& models);
// The same with each model's saved state given as its text.
void write_kept_text(TextOut& o, const Head& head, const Board& board,
                     const std::map<std::string, std::string>& model_texts);
void write_board_text(TextOut& o, const Board& b);
std::string board_text(const Board& b);

Result<Slice> read_slice_text(std::string_view bytes);
// Pretty JSON, two spaces a level, no final newline.
std::string slice_text(const Slice& s);

// Ten members, keys in byte order.
nlohmann::json evidence_to_value(const Evidence& e);
// Eight members, the evidence as its value.
nlohmann::json swap_to_value(const Swap& s);

}  // namespace halvorix::brain
