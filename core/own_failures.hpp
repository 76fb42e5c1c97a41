#pragma once
// A change's own failures against the standing ones (red on the target too),
// the ratchet that judges a table row already failing in a check's earlier
// runs by its value, and the short excerpt of a log whose failures are all
// table rows.
//
// The own set holds failure identifiers (test names, "advisory {}",
// "row {}"); a row key may carry a qualifier after "/" ("row size/arm"),
// the part before the first "/" being the row's base.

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

// The failing table lines of a log whose failures are all table rows (with
// the own set: those of its rows when any match), or nothing.
std::optional<std::string> focused_row_excerpt(std::string_view output, const std::set<std::string>* own);

}  // namespace halvorix::core
