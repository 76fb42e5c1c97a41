/*
 * Computes the next release number and writes it into a branch file. The edit works on lines of
 * text instead of a parsed YAML tree, so comments and layout around the changed line survive. It
 * finds the first release line, bounds the step's block by indentation, then replaces or inserts
 * one line.
 */
#include "daemon/costs/release_series.hpp"

#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::daemon {

// The count of parts is kept and those after the raised one become 0: 1.2.3 gives 1.3.0 for
// `minor` and 2.0.0 for `major`. Only a single number grows a part, on `minor`.
Result<std::string> next_release_series(std::string_view series, std::string_view step) {
  const std::vector<std::string_view> numerals = base::split_at(series, '.');
  std::vector<uint64_t> numbers(numerals.size(), 0);
  for (size_t i = 0; i < numerals.size(); ++i) {
    const std::string_view part = numerals[i];
    // The empty test is needed because `find_first_not_of` finds nothing wrong in an empty part,
    // as in `1..2`.
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    auto n = digits ? base::decimal_whole(part) : std::nullopt;
    if (!n) return fail("release series `{}` is not like 1 or 0.4", series);
    numbers[i] = *n;
  }
  if (step == "major") {
    numbers[0] += 1;
    for (size_t i = 1; i < numbers.size(); ++i) numbers[i] = 0;
  } else if (step == "minor") {
    if (numbers.size() == 1) return fmt::format("{}.1", numbers[0]);
    numbers[1] += 1;
    for (size_t i = 2; i < numbers.size(); ++i) numbers[i] = 0;
  } else {
    return fail("`step` is `minor` or `major`, not `{}`", step);
  }
  std::vector<std::string> parts;
  for (uint64_t n : numbers) parts.push_back(fmt::format("{}", n));
  return core::joined(parts, ".");
}

namespace detail_release_series {

size_t leading_blanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool blank(std::string_view line) { return leading_blanks(line) == line.size(); }

// "release:" once the indentation and any run of "- " are taken off.
bool is_release_line(std::string_view line) {
  std::string_view t = line.substr(leading_blanks(line));
  while (t.starts_with("- ")) {
    t.remove_prefix(2);
    t.remove_prefix(leading_blanks(t));
  }
  if (!t.starts_with("release:")) return false;
  return blank(t.substr(8));
}

}  // namespace detail_release_series

Result<std::string> set_release_series_line(std::string_view text, std::string_view series) {
  using namespace detail_release_series;
  std::vector<std::string> lines;
  for (std::string_view l : base::split_at(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.emplace_back(l);
  }
  const bool final_newline = text.ends_with('\n');
  // The split leaves an empty piece after a final newline; it is removed here and the newline put
  // back at the end.
  if (final_newline) lines.pop_back();
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_release_line(lines[i])) {
      at = i;
      break;
    }
  if (at == lines.size()) return fail("the file has no release step (`on: landed: - release:`)");
  const std::string& step = lines[at];
  const size_t lead = leading_blanks(step);
  // The column of the word `release`: for "  - release:" that is 2 + 2 = 4. Lines indented deeper
  // belong to the step, and blank lines do not end it.
  const size_t column = lead + (std::string_view(step).substr(lead).starts_with("- ") ? 2 : 0);
  size_t end = at + 1;
  while (end < lines.size() && (blank(lines[end]) || leading_blanks(lines[end]) > column)) ++end;
  // The first filled line of the block sets the indentation; an empty block falls back to two more
  // than `release`.
  size_t key_column = column + 2;
  for (size_t i = at + 1; i < end; ++i)
    if (!blank(lines[i])) {
      key_column = leading_blanks(lines[i]);
      break;
    }
  // Quoted, or YAML would read 0.10 as the number 0.1.
  const std::string line = std::string(key_column, ' ') + fmt::format("series: '{}'", series);
  bool replaced = false;
  // The exact column keeps a `series:` nested deeper in the step untouched.
  for (size_t i = at + 1; i < end && !replaced; ++i)
    if (leading_blanks(lines[i]) == key_column && std::string_view(lines[i]).substr(key_column).starts_with("series:")) {
      lines[i] = line;
      replaced = true;
    }
  if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 1), line);
  std::string out = core::joined(lines, "\n");
  if (final_newline) out += '\n';
  return out;
}

}  // namespace halvorix::daemon
