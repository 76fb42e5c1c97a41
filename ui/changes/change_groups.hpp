#pragma once
// The state groups of open changes, read from a change's view alone, and the
// five display groups people see ("Needs a person", "Testing now",
// "Waiting", "Draft", "Superseded"). Lower group numbers are listed first.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// 0 being tested, 1 being merged, 2 failing, 3 in conflict, 4 in the merge
// queue, 5 waiting for a machine, 6 passed or waiting, 7 draft, 8
// superseded, 9 other.
uint8_t change_state_group(const nlohmann::json& view);

struct ChangeGroup {
  std::string_view key;
  std::string_view label;
  uint16_t groups = 0;  // a bit per group number

  bool holds(const nlohmann::json& view) const { return (groups >> change_state_group(view)) & 1; }
};

constexpr uint16_t group_bits(std::initializer_list<uint8_t> numbers) {
  uint16_t out = 0;
  for (auto n : numbers) out |= static_cast<uint16_t>(1u << n);
  return out;
}

inline constexpr std::array<ChangeGroup, 5> CHANGE_GROUPS{{
    {"needs", "Needs a person", group_bits({2, 3})},
    {"testing", "Testing now", group_bits({0, 1})},
    {"waiting", "Waiting", group_bits({4, 5, 6})},
    {"draft", "Draft", group_bits({7})},
    {"superseded", "Superseded", group_bits({8})},
}};

// The first display group whose key is the text exactly.
const ChangeGroup* change_group_by_key(std::string_view key);

}  // namespace halvorix::ui
