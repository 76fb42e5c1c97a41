/*
 * Translates check outcomes to words and back, and sums up a move's outcomes for its status line.
 * Both translations rest on the word table standing in the order of the enum's values. The tests
 * over a list rest on is_failing and is_status_red, which differ in one outcome: blocked is
 * failing but not red.
 */
#include "core/check_outcome.hpp"

#include <array>

namespace halvorix::core {

namespace detail_check_outcome {

// Entry i is the word of the outcome with value i, so 5 is "blocked" and 12 is "config". A new
// outcome needs its word at the matching place.
constexpr std::array<std::string_view, 14> kWords{
    "green",   "reused", "not affected",   "standing",          "red",
    "blocked", "flaky",  "quarantined",    "judged nothing",    "blocked by target",
    "blocked behind target", "as on the target", "config", "not run: doomed"};

}  // namespace detail_check_outcome

std::string_view outcome_word(CheckOutcome outcome) {
  auto i = static_cast<size_t>(outcome);
  // A value past the table gives an empty view instead of a read out of bounds.
  return i < detail_check_outcome::kWords.size() ? detail_check_outcome::kWords[i] : std::string_view{};
}

std::optional<CheckOutcome> outcome_from_word(std::string_view word) {
  const auto& words = detail_check_outcome::kWords;
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<CheckOutcome>(i);
  return std::nullopt;
}

bool is_failing(CheckOutcome o) {
  return o == CheckOutcome::red || o == CheckOutcome::blocked || o == CheckOutcome::judged_nothing ||
         o == CheckOutcome::config;
}

bool is_status_red(CheckOutcome o) {
  return o == CheckOutcome::red || o == CheckOutcome::judged_nothing || o == CheckOutcome::config;
}

bool is_config_only(std::span<const NamedOutcome> outcomes) {
  bool config = false;
  for (const auto& [name, o] : outcomes) {
    // Blocked checks are passed over: config with blocked gives true, config with red false, and
    // blocked alone false.
    if (o == CheckOutcome::config) config = true;
    else if (is_failing(o) && o != CheckOutcome::blocked) return false;
  }
  return config;
}

bool is_blocked_by_target(std::span<const NamedOutcome> outcomes, bool green) {
  if (green) return false;
  bool by_target = false;
  for (const auto& [name, o] : outcomes) {
    // One failing check settles the answer wherever it stands, so the loop can't stop at the first
    // check blocked by its target.
    if (is_failing(o)) return false;
    if (o == CheckOutcome::blocked_by_target) by_target = true;
  }
  return by_target;
}

RedAndBlocked red_and_blocked_names(std::span<const NamedOutcome> outcomes) {
  RedAndBlocked out;
  for (const auto& [name, o] : outcomes) {
    // Judged nothing and config are listed with the reds.
    if (is_status_red(o)) out.red.push_back(name);
    else if (o == CheckOutcome::blocked) out.blocked.push_back(name);
  }
  return out;
}

// Blocked checks are included here, unlike in the red list of red_and_blocked_names.
std::vector<std::string> names_of_other_kinds(std::span<const NamedOutcome> outcomes) {
  std::vector<std::string> out;
  for (const auto& [name, o] : outcomes)
    if (is_failing(o)) out.push_back(name);
  return out;
}

std::vector<std::string> blocked_by_target_names(std::span<const NamedOutcome> outcomes) {
  std::vector<std::string> out;
  for (const auto& [name, o] : outcomes)
    if (o == CheckOutcome::blocked_by_target) out.push_back(name);
  return out;
}

}  // namespace halvorix::core
