/*
 * Sorts JSON rows in place by two counts, reading each through row_count so that a missing or
 * unfit value becomes an empty optional instead of an error.
 */
#include "core/summary_rank.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvorix::core {

namespace detail_summary_rank {

std::optional<uint64_t> row_count(const nlohmann::json& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // The JSON library may hold a whole number as signed, for instance one set from an int, so a
  // signed 5 counts too.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace detail_summary_rank

void rank_by_waste(nlohmann::json& rows) {
  using detail_summary_rank::row_count;
  if (!rows.is_array()) return;
  // No value is lower than every value: std::optional orders it so.
  std::stable_sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const auto wa = row_count(a, "minutes_wasted"), wb = row_count(b, "minutes_wasted");
    // The operands are swapped to put larger counts first: 4, then 0, then no value.
    if (wa != wb) return wb < wa;
    return row_count(b, "minutes_lost") < row_count(a, "minutes_lost");
  });
}

}  // namespace halvorix::core
