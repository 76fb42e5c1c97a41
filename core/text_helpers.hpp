#pragma once
// Small text and row helpers of the core records: cuts counted in Unicode
// characters, line splitting of a check's output, the letters of test
// statuses, safe names, percent encoding, capped texts, the reading of
// "value/ceiling" fields and the small row builders of facts and reports.
// Trimming by Unicode white space is base/utf8.hpp's.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

// ---- name sets ------------------------------------------------------------

// Whether a word names one of a set of names kept in lower case: the word
// lower-cased (ASCII letters only), or, that failing, with every "__" read as
// "/" (how a name holding "/" is written where "/" cannot stand).
bool name_in_set(const std::set<std::string, std::less<>>& names, std::string_view word);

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
// `join_within` with no suffix.
std::string join_within_plain(std::string_view prefix, const std::vector<std::string>& items, size_t width);

// Each text whole up to 400 characters; a longer one as its first 400 and "…".
std::vector<std::string> cap_texts(const std::vector<std::string>& texts);

// The first tab-separated field of a text (all of it without a tab).
std::string_view first_field(std::string_view text);
// The text split at every tab.
std::vector<std::string_view> tab_fields(std::string_view text);

// ---- words of test outcomes -----------------------------------------------

// One letter for an outcome word: "pass" p, "fail" f, "flaky" F, "skip" s,
// "timeout" t, "crash" c, "leak" l; anything else "?".
char outcome_letter(std::string_view outcome);
// One letter per test row (any record with an `outcome` status word), in order.
template <class Rows>
std::string test_status_letters(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) out.push_back(outcome_letter(r.outcome));
  return out;
}

// Every character that is not an ASCII letter, digit, "-" or "." becomes
// one "_" (a character outside ASCII too).
std::string safe_name(std::string_view text);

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
std::string ratio_field(std::string_view text);

// The digits and "." of a text, in order ("[   1.250s]" gives "1.250").
std::string digits_and_dots(std::string_view text);

// ASCII letters, digits and "-._~" kept, every other byte as "%XX" (upper-case
// hex when `upper`, lower-case otherwise).
std::string percent_encode(std::string_view text, bool upper);

// ---- rows ---------------------------------------------------------------

// Whether, for every row, `lookup(row)` finds a line whose first
// tab-separated field is exactly "FAIL" (true for no rows); false at the
// first row it finds nothing for or whose first field differs. The caller
// picks which of the output's name-to-line maps the lookup reads.
template <class Rows, class Lookup>
bool all_lines_fail(const Rows& rows, Lookup&& lookup) {
  for (const auto& row : rows) {
    std::optional<std::string_view> line = lookup(row);
    if (!line || first_field(*line) != "FAIL") return false;
  }
  return true;
}

// For each (a, b): ("row " + a, a with its first "/" as a space, then b).
std::vector<std::pair<std::string, std::string>> row_labels(
    const std::vector<std::pair<std::string, std::string>>& names);

// Among the indices `from` .. `to` (both included) that are at least `lower`
// and pass `accepted`, walked upwards: the one nearest to `target`, the
// larger of two equally near; `best` when none beats it.
template <class Index, class Test>
std::optional<Index> nearest_accepted_index(Index from, Index to, Index lower, Index target, Test&& accepted,
                                            std::optional<Index> best = std::nullopt) {
  auto distance = [&](Index k) { return k > target ? k - target : target - k; };
  for (Index k = from < lower ? lower : from; k <= to; ++k) {
    if (!accepted(k)) continue;
    if (!best || distance(k) < distance(*best) || (distance(k) == distance(*best) && k > *best)) best = k;
  }
  return best;
}

// For each value v in order: (v, figure(c, c, c + v)).
template <class Value, class Figure>
auto scored_values(std::span<const Value> values, Value c, Figure&& figure) {
  std::vector<std::pair<Value, decltype(figure(c, c, c))>> out;
  out.reserve(values.size());
  for (Value v : values) out.emplace_back(v, figure(c, c, c + v));
  return out;
}

}  // namespace halvorix::core
