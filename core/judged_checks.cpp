/*
 * Picks names and texts out of judged checks, and words the message for a move that waits on the
 * change ahead. Filters that look at the outcome word alone share names_where, and those that look
 * at the CheckOutcome value share judged_where; the two that also need the name walk the pairs
 * themselves. Results are copies, so they outlive the input.
 */
#include "core/judged_checks.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace halvorix::core {

namespace detail_judged_checks {

template <class Keep>
std::vector<std::string> names_where(const std::vector<CheckWordPair>& checks, Keep keep) {
  std::vector<std::string> out;
  for (const auto& [name, word] : checks)
    if (keep(std::string_view(word))) out.push_back(name);
  return out;
}

template <class Keep>
std::vector<std::string> judged_where(const std::vector<JudgedCheck>& checks, Keep keep) {
  std::vector<std::string> out;
  for (const JudgedCheck& c : checks)
    if (keep(c.outcome)) out.push_back(c.name);
  return out;
}

}  // namespace detail_judged_checks

std::vector<std::string> red_checks(const std::vector<CheckWordPair>& checks) {
  return detail_judged_checks::names_where(checks, [](std::string_view w) { return w == "red"; });
}

std::vector<std::string> red_check_texts(
    const std::vector<CheckWordPair>& checks,
    const std::function<std::optional<std::string>(std::string_view check)>& text_of) {
  std::vector<std::string> out;
  for (const auto& [name, word] : checks) {
    if (word != "red") continue;
    // The supplier is asked once for each red entry, so a repeated name is looked up again; other
    // words never reach it.
    if (auto text = text_of(name)) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> names_paired_with(const std::vector<CheckWordPair>& checks, std::string_view word) {
  return detail_judged_checks::names_where(checks, [&](std::string_view w) { return w == word; });
}

std::vector<std::string> our_red_checks(const std::vector<CheckWordPair>& checks,
                                        const std::vector<std::string>& reds) {
  std::vector<std::string> out;
  for (const auto& [name, word] : checks)
    if (word != "blocked" && std::find(reds.begin(), reds.end(), name) != reds.end()) out.push_back(name);
  return out;
}

std::vector<std::string> blocked_checks(const std::vector<CheckWordPair>& checks) {
  return names_paired_with(checks, "blocked");
}

std::vector<std::string> failing_checks_of_verdict(std::string_view state,
                                                   const std::vector<CheckWordPair>* checks) {
  // The null test comes first because the list is dereferenced below; a missing verdict and a
  // state such as "train" both give an empty list.
  if (!checks || (state != "red" && state != "bisect")) return {};
  return detail_judged_checks::names_where(
      *checks, [](std::string_view w) { return w == "red" || w == "judged nothing"; });
}

std::string fails_on_top_text(uint64_t ahead, std::string_view note, std::string_view what,
                              std::optional<std::string_view> ahead_state) {
  const std::string noted = note.empty() ? std::string() : fmt::format(" ({})", note);
  std::string end;
  // The branches go by precedence: a `what` hides the state. For change 12 with note "retry", no
  // `what` and state "compute", the text ends "PR #12 is given a machine and has its check
  // result". An absent state equals none of the words and falls to the last branch.
  if (!what.empty()) end = fmt::format("PR #{}'s {} is decided", ahead, what);
  else if (ahead_state == "train" || ahead_state == "judging") end = fmt::format("PR #{}'s checks running now finish", ahead);
  else if (ahead_state == "compute") end = fmt::format("PR #{} is given a machine and has its check result", ahead);
  else end = fmt::format("PR #{} has its check result", ahead);
  return fmt::format("fails on top of PR #{}{}; final once {}", ahead, noted, end);
}

std::vector<std::string> red_config_checks(const std::vector<JudgedCheck>& checks, bool blocked_only) {
  return detail_judged_checks::judged_where(checks, [&](CheckOutcome o) {
    // The flag swaps the selection rather than narrowing it: blocked is not among the three
    // outcomes below.
    if (blocked_only) return o == CheckOutcome::blocked;
    return o == CheckOutcome::red || o == CheckOutcome::judged_nothing || o == CheckOutcome::config;
  });
}

std::vector<std::string> failed_checks(const std::vector<JudgedCheck>& checks) {
  return detail_judged_checks::judged_where(checks, [](CheckOutcome o) {
    switch (o) {
      case CheckOutcome::red:
      case CheckOutcome::blocked:
      case CheckOutcome::judged_nothing:
      case CheckOutcome::blocked_by_target:
      case CheckOutcome::blocked_behind_target:
      case CheckOutcome::config:
      case CheckOutcome::not_run_doomed:
        return true;
      // An outcome without a case above counts as not failed, so one added to the enum stays out
      // of this list until it is named here.
      default:
        return false;
    }
  });
}

std::vector<std::string> check_details(const std::vector<JudgedCheck>& checks) {
  std::vector<std::string> out;
  // Skipping empty details means that positions in the result do not match positions in `checks`.
  for (const JudgedCheck& c : checks)
    if (!c.detail.empty()) out.push_back(c.detail);
  return out;
}

}  // namespace halvorix::core
