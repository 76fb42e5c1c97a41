#pragma once
// A change's own failures against the standing ones (red on the target too),
// the ratchet that judges a table row already failing in a check's earlier
// runs by its value, and the short excerpt of a log whose failures are all
// table rows.
//
// The own set holds failure identifiers (test names, "advisory {}",
// "row {}"); a row key may carry a qualifier after "/" ("row size/arm"),
// the part before the first "/" being the row's base.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

// The key is in the set, or is a qualified row key whose base row is.
bool is_known_failure(const std::set<std::string>& set, std::string_view key);

// The labels of the output's failing items split into the change's own
// (first, with the own identifiers this output does not show) and the
// standing ones (second).
std::pair<std::vector<std::string>, std::vector<std::string>> split_standing(
    std::string_view output, const std::set<std::string>& own);

struct RowRegression {
  std::string key;   // "row {}"
  std::string text;  // "{} rose {} → {} (ceiling {})"
  friend bool operator==(const RowRegression&, const RowRegression&) = default;
};

struct RowComparison {
  std::set<std::string> new_failures;  // "row {}" keys
  std::set<std::string> current;       // "row {}" keys
  std::vector<RowRegression> regressions;
  std::vector<std::string> notes;  // "{}: improved {} → {} (ceiling {})"
  friend bool operator==(const RowComparison&, const RowComparison&) = default;
};

// Nothing when the output holds no indented rows, when there is no earlier
// output, or when an earlier output holds no indented rows.
std::optional<RowComparison> compare_rows_with_earlier(std::string_view output,
                                                       std::span<const std::string> earlier);
// The row keys that stay the check's own: new failures and rows whose value rose.
std::set<std::string> own_row_failures(const std::optional<RowComparison>& result);

// A row text as the judge reads it: its second tab-separated field is
// "value/ceiling", and higher is better exactly when its third field is
// "higher-better" (a row without one is lower-is-better). Nothing when the
// value or the ceiling is missing or does not read.
struct RowReading {
  double value = 0;
  double ceiling = 0;
  bool higher_better = false;
  friend bool operator==(const RowReading&, const RowReading&) = default;
};
std::optional<RowReading> read_row(std::string_view text);

// Row name -> row text (its status and further fields).
using RowTexts = std::map<std::string, std::string, std::less<>>;
// The table rows an output prints, plain and indented, by name.
RowTexts output_row_texts(std::string_view output);

// How much worse than the measurement beside it a timing check's figure may
// be and still not count against the move, in percent.
inline constexpr int kTimingTolerancePercent = 50;

// What decides whether a failure a check names counts against the move.
// Every set may be absent (holding nothing).
struct FailureCounting {
  // When `settled` holds the name, whether `settled_counts` does decides
  // alone.
  const std::set<std::string>* settled = nullptr;
  const std::set<std::string>* settled_counts = nullptr;
  // Failures red on the target too, and red on the target under the
  // change's rules: a failure in neither counts.
  const std::set<std::string>* on_target = nullptr;
  const std::set<std::string>* on_target_with_rules = nullptr;
  // Failures that count whatever the target gives.
  const std::set<std::string>* always = nullptr;
  // A timing check's rows measured on this machine and those of the target
  // measured beside it: with `timing`, a row worse than the target's by more
  // than the tolerance counts and any other does not.
  const RowTexts* here = nullptr;
  const RowTexts* beside = nullptr;
  bool timing = false;
  // A row failing on the target too counts when its value is worse than an
  // earlier measurement's (the first in order that it beats).
  const RowTexts* rows = nullptr;
  std::span<const RowTexts> earlier;
};
// The texts `failure_counts` gives: failures charged, plain notes and rows
// that improved.
struct FailureCountTexts {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  std::vector<std::string> improved;
};
// Whether the failure named (a test, or "row {}") counts against the move.
bool failure_counts(std::string_view name, const FailureCounting& counting, FailureCountTexts& said);

// A need no record holds met: true unless some record maps the name to true.
bool unmet_need(std::string_view need, std::span<const std::map<std::string, bool, std::less<>>> records);
// The note of a check held by its needs: "{check} (needs {a, b})" with the
// needs no record holds met (every need when each one is met somewhere);
// nothing for a check with no needs. A record maps names to whether they
// are met.
std::optional<std::string> needs_note(std::string_view check, const std::vector<std::string>& needs,
                                      std::span<const std::map<std::string, bool, std::less<>>> records);

// The failing table lines of a log whose failures are all table rows (with
// the own set: those of its rows when any match), or nothing.
std::optional<std::string> focused_row_excerpt(std::string_view output, const std::set<std::string>* own);

}  // namespace halvorix::core
