#pragma once
// Comparing what two outputs of one check print: the status tables they hold
// (plain rows, and indented sub-rows under the plain row above), the values
// of their rows, and the failures they name, made comparable when only one of
// the two runs printed indented rows.
//
// A table line is tab-separated: the row's name, a status word (capitals A to
// Z only), then further fields such as "812/700". A plain line is read
// trimmed; an indented line begins with a tab and is read as it stands.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

struct IndentedRow {
  std::optional<std::string> parent;  // the plain row read last before it
  std::string text;                   // the row text: status and further fields
  friend bool operator==(const IndentedRow&, const IndentedRow&) = default;
};

struct TableRows {
  std::map<std::string, std::string, std::less<>> plain;  // name -> row text
  std::map<std::string, IndentedRow, std::less<>> indented;
  friend bool operator==(const TableRows&, const TableRows&) = default;
};

// Row name -> every row text of that name, in byte order.
using RowValues = std::map<std::string, std::vector<std::string>>;

// A field of one or more capitals A to Z.
bool is_status_word(std::string_view field);

// For each name the first FAIL line counts, or the first line when none says FAIL.
TableRows read_table_rows(std::string_view output);
std::set<std::string> indented_row_names(std::string_view output);
RowValues read_row_values(std::string_view output);

// The failure identifiers of both outputs; when only one of them prints
// indented rows, the rows of those names are left out of both.
std::pair<std::set<std::string>, std::set<std::string>> comparable_failure_sets(std::string_view first,
                                                                                std::string_view second);
// The row values of both outputs, made comparable the same way.
std::pair<RowValues, RowValues> comparable_row_values(std::string_view first, std::string_view second);
// The "row {}" keys of the rows that fail after and did not fail before.
std::set<std::string> newly_failing_rows(std::string_view before, std::string_view after);

}  // namespace halvorix::core
