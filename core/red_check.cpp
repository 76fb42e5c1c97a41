/*
 * Splits the failures a log names into binary id and test, builds the command that reruns one of
 * them alone, and sorts a red check into a class with its remark. The split decides whether a
 * rerun is possible, since `may_run_alone` asks for both parts and `alone_filter` writes them into
 * the filter that `alone_run` takes. The outcomes of such reruns come back to `classify_red` as
 * facts from the caller; nothing here runs a command or keeps state.
 */
#include "core/red_check.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/check_output.hpp"

namespace halvorix::core {

std::vector<SuiteFailure> suite_failures(std::string_view log) {
  std::vector<SuiteFailure> out;
  for (const std::string& name : parse_test_output(log)) {
    SuiteFailure f{.name = name, .binary_id = std::nullopt, .test = name};
    const size_t space = name.find(' ');
    // Rows and advisories are named with a word first; they are no tests.
    const bool row_or_advisory = name.starts_with("row ") || name.starts_with("advisory ");
    // Only a space with text on both sides splits the name: "pkg mod::t" gives "pkg" and "mod::t".
    // Otherwise the whole name stays in `test` and there is no binary id.
    if (space != std::string::npos && !row_or_advisory && space > 0 && space + 1 < name.size()) {
      f.binary_id = name.substr(0, space);
      f.test = name.substr(space + 1);
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool runs_nextest(std::string_view command) { return command.find("nextest") != std::string_view::npos; }

bool may_run_alone(const std::vector<SuiteFailure>& failures) {
  if (failures.empty() || failures.size() > kMostRunAlone) return false;
  return std::all_of(failures.begin(), failures.end(),
                     [](const SuiteFailure& f) { return f.binary_id && !f.binary_id->empty() && !f.test.empty(); });
}

std::string alone_filter(const SuiteFailure& failure) {
  return fmt::format("binary_id(={}) & test(={})", failure.binary_id.value_or(""), failure.test);
}

AloneRun alone_run(std::string_view check_command, std::string_view filter) {
  // The filter goes out as a plain value here, unquoted, because it is not put into the command
  // text.
  if (check_command.find("HALVORIX_ONLY") != std::string_view::npos)
    return AloneRun{std::string(check_command), std::string(filter)};
  // The filter is quoted as one word: a test's name never reaches the
  // shell as code.
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : filter) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return AloneRun{fmt::format("cargo nextest run --workspace --locked --no-fail-fast -E {}", quoted), std::nullopt};
}

std::string names_list(std::span<const std::string> names) {
  constexpr size_t most = 20;
  std::string out;
  for (size_t i = 0; i < names.size() && i < most; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  // With 23 names, 20 are written and the rest become "and 3 more".
  if (names.size() > most) out += fmt::format(" \u2026 and {} more", names.size() - most);
  return out;
}

bool all_passed_alone(const std::vector<std::pair<std::string, bool>>& alone) {
  return !alone.empty() && std::all_of(alone.begin(), alone.end(), [](const auto& a) { return a.second; });
}

RedClass classify_red(const RedFacts& facts, std::string_view check, std::string_view target,
                      std::string_view backend) {
  // `std::includes` needs both ranges sorted, which the sets give, and it holds for an empty
  // second range, so a red with no named failure has to be ruled out first.
  const bool every_on_target =
      !facts.failures.empty() && std::includes(facts.on_target.begin(), facts.on_target.end(),
                                               facts.failures.begin(), facts.failures.end());
  if (!facts.log_cut) {
    if (every_on_target) return {CheckOutcome::standing, fmt::format("~ {}: red on {} too (standing)", check, target)};
    if (facts.same_red_beside)
      return {CheckOutcome::as_on_target,
              fmt::format("~ {}: as on {}, measured beside it on {}", check, target, backend)};
    if (all_passed_alone(facts.alone)) {
      const bool only_quarantined =
          std::all_of(facts.alone.begin(), facts.alone.end(),
                      [&](const auto& a) { return facts.quarantined.contains(a.first); });
      // `alone` cannot be empty here, so this is not true by default. One passed test outside the
      // quarantined set makes the whole red flaky instead.
      if (only_quarantined)
        return {CheckOutcome::quarantined,
                fmt::format("~ {}: only quarantined tests failed, and each passed alone", check)};
      return {CheckOutcome::flaky, fmt::format("~ {}: every new failure passed alone (suspected flakes)", check)};
    }
  } else if (every_on_target) {
    return {CheckOutcome::blocked_by_target,
            fmt::format("~ {}: every failure named here fails on {} itself, but a log cut in the middle may hide "
                        "more: blocked by target, not this change's failure",
                        check, target)};
  }
  return {CheckOutcome::red, {}};
}

}  // namespace halvorix::core
