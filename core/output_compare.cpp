/*
 * Reads tab-separated status rows out of check output and compares two outputs by row name.
 * read_table_rows keeps one text per name and separates plain from indented rows, while
 * read_row_values keeps every text and mixes both kinds. The two comparable functions parse each
 * output alone, then remove from both results the names that names_to_drop gives, so a run without
 * indented rows does not differ merely by lacking them. newly_failing_rows works on the tables and
 * drops no names.
 */
#include "core/output_compare.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "core/check_output.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_output_compare {

bool holds_space(std::string_view s) { return s.find(' ') != std::string_view::npos; }

// Keeps the first FAIL row text of a name, or its first row text.
template <class Slot>
void keep_row_text(Slot& kept, std::string_view text) {
  // Of the texts OK 5, FAIL 9 and FAIL 12 in this order, FAIL 9 stays: once a FAIL is kept,
  // nothing replaces it.
  if (first_field(kept) != "FAIL" && first_field(text) == "FAIL") kept = std::string(text);
}

std::set<std::string> names_to_drop(std::string_view first, std::string_view second) {
  auto n1 = indented_row_names(first);
  auto n2 = indented_row_names(second);
  // Equal emptiness means both runs printed indented rows or neither did, so nothing is dropped.
  // Past this line one set is empty and the merge gives the other.
  if (n1.empty() == n2.empty()) return {};
  n1.merge(n2);
  return n1;
}

}  // namespace detail_output_compare

bool is_status_word(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

TableRows read_table_rows(std::string_view output) {
  TableRows rows;
  std::optional<std::string> current;
  for (std::string_view line : output_lines(output, true)) {
    if (line.starts_with('\t')) {
      std::string_view rest = line.substr(1);
      size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, tab);
      std::string_view text = rest.substr(tab + 1);
      if (name.empty() || !is_status_word(first_field(text))) continue;
      // A repeated name changes only the text; the parent stays that of the name's first line.
      auto it = rows.indented.find(name);
      if (it == rows.indented.end())
        rows.indented.emplace(std::string(name), IndentedRow{current, std::string(text)});
      else
        detail_output_compare::keep_row_text(it->second.text, text);
      continue;
    }
    std::string_view t = base::trim_unicode_space(line);
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = t.substr(0, tab);
    std::string_view text = t.substr(tab + 1);
    if (name.empty() || detail_output_compare::holds_space(name) || !is_status_word(first_field(text)))
      continue;
    // Set by each accepted plain row, repeated names too, so later indented rows attach to the
    // nearest one above.
    current = std::string(name);
    auto it = rows.plain.find(name);
    if (it == rows.plain.end()) rows.plain.emplace(std::string(name), std::string(text));
    else detail_output_compare::keep_row_text(it->second, text);
  }
  return rows;
}

std::set<std::string> indented_row_names(std::string_view output) {
  std::set<std::string> names;
  for (std::string_view line : output_lines(output, true)) {
    if (!line.starts_with('\t')) continue;
    std::string_view rest = line.substr(1);
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = rest.substr(0, tab);
    if (!name.empty() && is_status_word(first_field(rest.substr(tab + 1)))) names.emplace(name);
  }
  return names;
}

RowValues read_row_values(std::string_view output) {
  RowValues values;
  for (std::string_view line : output_lines(output, true)) {
    // Trimming removes a leading tab, so indented rows are read here as well, as long as their
    // name has no space.
    std::string_view t = base::trim_unicode_space(line);
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = t.substr(0, tab);
    std::string_view text = t.substr(tab + 1);
    if (name.empty() || detail_output_compare::holds_space(name) || !is_status_word(first_field(text)))
      continue;
    values[std::string(name)].emplace_back(text);
  }
  // Sorting makes the values independent of print order: OK 3 then OK 1 equals OK 1 then OK 3.
  for (auto& [name, texts] : values) std::stable_sort(texts.begin(), texts.end());
  return values;
}

std::pair<std::set<std::string>, std::set<std::string>> comparable_failure_sets(std::string_view first,
                                                                                std::string_view second) {
  auto a = parse_test_output(first);
  auto b = parse_test_output(second);
  for (const auto& name : detail_output_compare::names_to_drop(first, second)) {
    std::string key = "row " + name;
    a.erase(key);
    b.erase(key);
  }
  return {std::move(a), std::move(b)};
}

std::pair<RowValues, RowValues> comparable_row_values(std::string_view first, std::string_view second) {
  auto m1 = read_row_values(first);
  auto m2 = read_row_values(second);
  for (const auto& name : detail_output_compare::names_to_drop(first, second)) {
    m1.erase(name);
    m2.erase(name);
  }
  return {std::move(m1), std::move(m2)};
}

std::set<std::string> newly_failing_rows(std::string_view before, std::string_view after) {
  TableRows b = read_table_rows(before);
  TableRows a = read_table_rows(after);
  std::set<std::string> keys;
  for (const auto& [name, text] : a.plain) {
    if (first_field(text) != "FAIL") continue;
    auto it = b.plain.find(name);
    // A row absent before counts as new. Plain and indented rows are looked up apart, so a row
    // that failed as plain before and fails as indented now is reported too.
    if (it == b.plain.end() || first_field(it->second) != "FAIL") keys.insert("row " + name);
  }
  for (const auto& [name, row] : a.indented) {
    if (first_field(row.text) != "FAIL") continue;
    auto it = b.indented.find(name);
    if (it == b.indented.end() || first_field(it->second.text) != "FAIL") keys.insert("row " + name);
  }
  return keys;
}

}  // namespace halvorix::core
