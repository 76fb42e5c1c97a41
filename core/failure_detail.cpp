/*
 * Picks out of a check's output the lines that explain each failing row. failure_details splits
 * the output once and hands each row's key to failure_detail_lines, where the key's prefix ("row
 * ", "advisory " or neither) selects one of three matchers. The matchers read trimmed views but
 * report positions, and these hold for the untrimmed list too, from which the final text is taken.
 * No state is kept between calls; the matchers only append to the vector they are given.
 */
#include "core/failure_detail.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/check_output.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_failure_detail {

bool is_diagnostic_header(std::string_view line) {
  return line.starts_with("error[") || line.starts_with("warning[") || line.starts_with("note[") ||
         line.starts_with("help[");
}

// What ends a captured-output section.
bool ends_section(std::string_view line) {
  // Both dash forms are listed because "---- name" does not start with "--- ": its fourth
  // character is a dash, not a blank.
  static constexpr std::array<std::string_view, 10> kStarts{"--- ",    "---- ",   "PASS [",  "FAIL [",
                                                            "START ",  "SIGSEGV", "SIGABRT", "TIMEOUT",
                                                            "Summary [", "test result:"};
  for (std::string_view s : kStarts)
    if (line.starts_with(s)) return true;
  return line == "failures:";
}

bool holds_word(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Compares the name with the text before a line's first tab; lines without a tab are no rows. A
// name with a slash also takes its group's row, and a name without one takes all rows under it:
// "lint/fmt" matches the fields "lint/fmt" and "lint" but not "lint/docs", while "lint" matches
// all three.
void row_lines(const std::vector<std::string_view>& trimmed, std::string_view name, std::vector<size_t>& out) {
  const size_t slash = name.find('/');
  const std::string_view group = name.substr(0, slash);
  const std::string under = fmt::format("{}/", name);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const std::string_view line = trimmed[i];
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, tab);
    if (field == name || field == group || (slash == std::string_view::npos && field.starts_with(under)))
      out.push_back(i);
  }
}

// The text left of a line once the box drawing before an auditor's "ID: " is
// skipped.
std::string_view after_box(std::string_view line) {
  // Each pass drops one blank, one "=" or one box character, until something else leads. The box
  // characters take three bytes each in UTF-8, hence the 3.
  for (;;) {
    if (line.starts_with(' ') || line.starts_with('=')) line.remove_prefix(1);
    else if (line.starts_with("\u251c") || line.starts_with("\u2502")) line.remove_prefix(3);
    else return line;
  }
}

void advisory_lines(const std::vector<std::string_view>& trimmed, std::string_view id, std::vector<size_t>& out) {
  const std::string wanted = fmt::format("ID: {}", id);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // The rest of the line must be equal, not just begin alike, so that "X-1" does not pick the
    // block of "X-12".
    if (after_box(trimmed[i]) != wanted) continue;
    size_t from = i;
    // The block opens at the nearest header above the ID line; with none above, it opens at the ID
    // line itself.
    for (size_t j = i; j-- > 0;)
      if (is_diagnostic_header(trimmed[j])) {
        from = j;
        break;
      }
    size_t to = i + 1;
    while (to < trimmed.size() && !is_diagnostic_header(trimmed[to])) ++to;
    // Two matching ID lines under one header add the same block twice; failure_details removes the
    // repeats later.
    for (size_t k = from; k < to; ++k) out.push_back(k);
  }
}

void test_lines(const std::vector<std::string_view>& trimmed, std::string_view failure, std::vector<size_t>& out) {
  const std::vector<std::string_view> words = base::unicode_words(failure);
  // The plain harness prints only the test's own name, so for a failure "core parses_empty" the
  // line looked for is "test parses_empty ... FAILED".
  const std::string_view last = words.empty() ? failure : words.back();
  const std::string harness = fmt::format("test {} ... FAILED", last);
  size_t i = 0;
  while (i < trimmed.size()) {
    const std::string_view line = trimmed[i];
    if (line.size() >= 6 && line.starts_with("FAIL [") && line.ends_with(failure)) {
      out.push_back(i++);
      continue;
    }
    if (line == harness) {
      out.push_back(i++);
      continue;
    }
    if (line.starts_with("--- ") || line.starts_with("---- ")) {
      const std::vector<std::string_view> header = base::unicode_words(line);
      bool section = std::all_of(words.begin(), words.end(), [&](std::string_view w) { return holds_word(header, w); });
      // A "---- " header may lack the words before the test's name: "---- parses_empty stdout
      // ----" has no "core", so the last word is enough here. A "--- " header must hold every
      // word, in whatever order.
      if (!section && line.starts_with("---- ") && words.size() > 1) section = holds_word(header, last);
      if (section) {
        // The header goes in before the loop tests for an end, because the header itself matches
        // ends_section and would stop the section at once.
        out.push_back(i++);
        while (i < trimmed.size() && !ends_section(trimmed[i])) out.push_back(i++);
        continue;  // the stop line is read like any other
      }
    }
    ++i;
  }
}

}  // namespace detail_failure_detail

std::string_view row_name(std::string_view key) { return key.starts_with("row ") ? key.substr(4) : key; }

std::vector<size_t> failure_detail_lines(const std::vector<std::string_view>& lines, std::string_view failure) {
  using namespace detail_failure_detail;
  // One entry per input line, blank ones included, so that a position here is the same position in
  // `lines`.
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (std::string_view l : lines) trimmed.push_back(base::trim_unicode_space(l));
  std::vector<size_t> out;
  if (failure.starts_with("row ")) row_lines(trimmed, failure.substr(4), out);
  else if (failure.size() >= 9 && failure.starts_with("advisory ")) advisory_lines(trimmed, failure.substr(9), out);
  else test_lines(trimmed, failure, out);
  return out;
}

std::vector<FailureDetail> failure_details(std::string_view output) {
  const std::vector<std::string_view> lines = output_lines(output);
  std::vector<FailureDetail> out;
  for (const OutputRow& row : read_output_rows(output)) {
    const std::string_view name = row_name(row.key);
    std::vector<size_t> at = failure_detail_lines(lines, row.key);
    // A key that no matcher can place still gets some context: every line that contains its name
    // anywhere.
    if (at.empty())
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(name) != std::string_view::npos) at.push_back(i);
    // Advisory blocks can repeat positions or overlap; sorting first is what lets unique drop the
    // repeats and puts the lines in output order.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    FailureDetail d{row.label, std::string(name), {}};
    for (size_t i : at) d.lines.emplace_back(lines[i]);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace halvorix::core
