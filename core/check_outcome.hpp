#pragma once
// The outcome the judging of a move gives each of its checks, the words notes
// and status lines show for it, and the tests over a move's outcomes from
// which the judging picks its status line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

enum class CheckOutcome : uint8_t {
  green = 0,
  reused = 1,
  not_affected = 2,
  standing = 3,  // red on the target as well: not the move's red
  red = 4,
  blocked = 5,  // not run: a check it needs failed
  flaky = 6,
  quarantined = 7,
  judged_nothing = 8,
  blocked_by_target = 9,
  blocked_behind_target = 10,
  as_on_target = 11,
  config = 12,
  not_run_doomed = 13,
};

// One check's outcome, in the move's check order.
using NamedOutcome = std::pair<std::string, CheckOutcome>;

// "green", "reused", "not affected", ... "not run: doomed".
std::string_view outcome_word(CheckOutcome outcome);
// The outcome a word names; none for any other text.
std::optional<CheckOutcome> outcome_from_word(std::string_view word);

// Failing: red, blocked, judged nothing and config.
bool is_failing(CheckOutcome outcome);
// Red for the status line: red, judged nothing and config.
bool is_status_red(CheckOutcome outcome);

// At least one config and every failing outcome config or blocked.
bool is_config_only(std::span<const NamedOutcome> outcomes);
// Not green, nothing failing, and at least one blocked by target.
bool is_blocked_by_target(std::span<const NamedOutcome> outcomes, bool green);

// The checks red for the status line, and the blocked ones, in check order.
struct RedAndBlocked {
  std::vector<std::string> red;
  std::vector<std::string> blocked;
  friend bool operator==(const RedAndBlocked&, const RedAndBlocked&) = default;
};
RedAndBlocked red_and_blocked_names(std::span<const NamedOutcome> outcomes);

// The names of the failing checks, in check order: what a "config: {}" or
// "red: {}" status and a "CONFIG: {}" verdict line name.
std::vector<std::string> names_of_other_kinds(std::span<const NamedOutcome> outcomes);
// The names of the checks blocked by their target, in check order.
std::vector<std::string> blocked_by_target_names(std::span<const NamedOutcome> outcomes);

}  // namespace halvorix::core
