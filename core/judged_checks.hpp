#pragma once
// Selections over a move's judged checks: over the (check, outcome word)
// pairs of a booked verdict, and over the judged checks of a job while it is
// judged. Each walks its input once, keeps its order, compares words whole
// and byte for byte, keeps repeated names and leaves its input unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_outcome.hpp"

namespace halvorix::core {

// One judged check while its job is judged.
struct JudgedCheck {
  std::string name;
  CheckOutcome outcome = CheckOutcome::green;
  std::string detail;  // possibly empty
  friend bool operator==(const JudgedCheck&, const JudgedCheck&) = default;
};

// A booked verdict's (check, outcome word).
using CheckWordPair = std::pair<std::string, std::string>;

// ---- over a booked verdict's pairs -----------------------------------------

// The names whose word is "red".
std::vector<std::string> red_checks(const std::vector<CheckWordPair>& checks);
// For each "red" name, in order, the per-test text its run gives; a name
// for which `text_of` gives nothing is skipped.
std::vector<std::string> red_check_texts(
    const std::vector<CheckWordPair>& checks,
    const std::function<std::optional<std::string>(std::string_view check)>& text_of);
// The names paired with exactly this word.
std::vector<std::string> names_paired_with(const std::vector<CheckWordPair>& checks, std::string_view word);
// The names whose word is not "blocked" and that stand in `reds`.
std::vector<std::string> our_red_checks(const std::vector<CheckWordPair>& checks,
                                        const std::vector<std::string>& reds);
// The names whose word is "blocked".
std::vector<std::string> blocked_checks(const std::vector<CheckWordPair>& checks);
// For a move "red" or "bisect" with a verdict: the names whose word is "red"
// or "judged nothing"; otherwise none.
std::vector<std::string> failing_checks_of_verdict(std::string_view state,
                                                   const std::vector<CheckWordPair>* checks);

// The text of a move whose result is not final because it was judged on
// top of change `ahead`, not yet decided: "fails on top of PR #{}{}; final
// once {}". `note` (when not empty) follows the number in parentheses;
// `what` (when not empty) names what of the change ahead is to be decided,
// else the end follows `ahead_state`, the state word of the change ahead.
std::string fails_on_top_text(uint64_t ahead, std::string_view note, std::string_view what,
                              std::optional<std::string_view> ahead_state);

// ---- over a job's judged checks ----------------------------------------------

// Off: red, judged nothing and config; on: only blocked.
std::vector<std::string> red_config_checks(const std::vector<JudgedCheck>& checks, bool blocked_only);
// Red, blocked, judged nothing, blocked by or behind target, config and not
// run: doomed.
std::vector<std::string> failed_checks(const std::vector<JudgedCheck>& checks);
// The detail texts that are not empty.
std::vector<std::string> check_details(const std::vector<JudgedCheck>& checks);

}  // namespace halvorix::core
