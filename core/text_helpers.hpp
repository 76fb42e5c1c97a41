#pragma once
// Small text helpers of the merge queue's shared records: cuts counted in
// Unicode characters, line splitting of a check's output, the letters of test
// outcomes, safe key texts, percent encoding and the reading of
// "value/ceiling" fields. Trimming by Unicode white space is base/utf8.hpp's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

// ---- characters -----------------------------------------------------------

// The number of Unicode characters of a UTF-8 text (bytes that start one).
size_t char_count(std::string_view text);
// The first n characters of the text (never a cut inside a character), or the
// whole text when it has fewer.
std::string first_chars(std::string_view text, size_t n);

// ---- lines ----------------------------------------------------------------

// The lines of a check's output: split at line feeds, a carriage return just
// before a line feed goes with it, a final line without a line feed counts and
// an empty segment after the last line feed does not. With `drop_final_cr`
// a carriage return ending the final line is dropped as well.
std::vector<std::string_view> output_lines(std::string_view text, bool drop_final_cr = false);
// The parts with `sep` between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view sep);

// `prefix`, then as many of the items as fit, joined with ", ", then `suffix`,
// all within `width` characters: the items left out are counted as
// ", +{} more" ("+{} more" counting every item when not even the first
// fits); an item is added only when the note on the items after it still
// fits. A text still too long is cut to the width less the suffix.
std::string join_within(std::string_view prefix, const std::vector<std::string>& items, std::string_view suffix,
                        size_t width);

// The first tab-separated field of a text (all of it without a tab).
std::string_view first_field(std::string_view text);
// The text split at every tab.
std::vector<std::string_view> tab_fields(std::string_view text);

// ---- words of test outcomes -----------------------------------------------

// One letter for an outcome word: "pass" p, "fail" f, "flaky" F, "skip" s,
// "timeout" t, "crash" c, "leak" l; anything else "?".
char outcome_letter(std::string_view outcome);
// One letter per test row (any record with an `outcome` text), in order.
template <class Rows>
std::string outcome_letters(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) out.push_back(outcome_letter(r.outcome));
  return out;
}

// Every character that is not an ASCII letter, digit, "-" or "." becomes
// one "_" (a character outside ASCII too).
std::string key_safe_text(std::string_view text);

// The count of `key`, made with 0 when absent; the caller adds to it.
uint64_t& count_slot(std::map<std::string, uint64_t>& counts, std::string key);

// ---- numbers in texts -----------------------------------------------------

// A real number as the whole text holds it (sign, digits, point, exponent,
// "inf", "NaN"); nothing for anything else.
std::optional<double> read_real(std::string_view text);
// A real number written plainly: shortest digits that read back, never an
// exponent ("700", "812.5", "0.0000001"), "NaN" and "inf" for those.
std::string real_text(double v);

// The second tab-separated field of a row text, trimmed, read as two real
// numbers around its first "/": (value, ceiling) and the trimmed field.
struct ValueCeiling {
  double value = 0;
  double ceiling = 0;
  std::string_view field;
};
std::optional<ValueCeiling> value_ceiling(std::string_view row_text);
// " {}" with the trimmed second field when it is a value/ceiling pair, else "".
std::string value_limit_suffix(std::string_view text);

// The digits and "." of a text, in order ("[   1.250s]" gives "1.250").
std::string keep_digits_and_dots(std::string_view text);

// ASCII letters, digits and "-._~" kept, every other byte as "%XX" (upper-case
// hex when `upper`, lower-case otherwise).
std::string percent_encode(std::string_view text, bool upper);

// ---- earlier outputs ------------------------------------------------------

// Whether every earlier output shows the row `name` with the status "FAIL"
// (true when there are none). `lookup(output, name)` gives the row's text after
// its name in that output's table, or nothing when the row is missing.
template <class Outputs, class Lookup>
bool row_failed_before(const Outputs& earlier, Lookup&& lookup, std::string_view name) {
  for (const auto& output : earlier) {
    std::optional<std::string_view> text = lookup(output, name);
    if (!text || first_field(*text) != "FAIL") return false;
  }
  return true;
}

}  // namespace halvorix::core
