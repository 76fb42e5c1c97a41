#pragma once
// The small text, number and list utilities the service modules share:
// splitting texts into lines and words, in-place filters of name lists,
// string members of JSON and YAML lists, dotted version numbers, hex bytes,
// readers of git output, environment files and form texts, and the lists of
// numbers behind the latency goals. All are pure and keep input order.
//
// Lines follow one rule throughout: a line ends at "\n", which goes with one
// "\r" directly before it; a final "\n" starts no empty last line; empty
// lines inside the text stay; a "\r" not followed by "\n" stays in its line.
// White space is the Unicode White_Space property.

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::base {
class YamlValue;
}

namespace halvorix::core {

struct Test;

// ---- splitting texts -------------------------------------------------------

// The lines of the text, borrowed.
std::vector<std::string_view> split_lines(std::string_view text);
// The lines of the text, owned.
std::vector<std::string> lines_to_strings(std::string_view text);
// The words (maximal runs without white space), borrowed.
std::vector<std::string_view> split_whitespace_refs(std::string_view text);
// The words, owned.
std::vector<std::string> split_whitespace_owned(std::string_view text);
// One word list per line cut at "\n": lines beginning with "-" and lines
// without words are skipped.
std::vector<std::vector<std::string_view>> words_of_lines(std::string_view text);
// Every piece between separators, empty ones kept (the empty text gives one
// empty piece).
std::vector<std::string_view> split_to_strings(std::string_view text, char sep);
// `split_to_strings` with each piece trimmed (empty pieces kept).
std::vector<std::string_view> split_and_trim(std::string_view text, char sep);
// The lines after the first n.
std::vector<std::string_view> lines_after(std::string_view text, size_t n);
// The first n lines.
std::vector<std::string_view> first_lines(std::string_view text, size_t n);
// At most n texts, trimmed; texts empty after trimming are skipped and do
// not count.
std::vector<std::string_view> first_nonempty_trimmed(std::span<const std::string> texts, size_t n);
// The texts that are not empty (white space alone counts as not empty).
std::vector<std::string_view> nonempty_texts(std::span<const std::string> texts);
// The texts of exactly 40 ASCII hex digits, either case.
std::vector<std::string_view> full_commit_ids(std::span<const std::string> texts);

// Lines holding a character that is not white space (kept untrimmed).
std::vector<std::string_view> nonblank_lines(std::string_view text);
// Lines that are not empty.
std::vector<std::string_view> nonempty_lines(std::string_view text);
// Whether the line, ASCII-lowered, holds one of the words that name a
// failure ("error", "fatal", "fail", "panicked", ...).
bool names_failure(std::string_view line);
// The lines `names_failure` accepts.
std::vector<std::string_view> error_lines(std::span<const std::string_view> lines);
// The pieces of a commit message cut at "\n" that are not attribution lines
// (trimmed and lowered: beginning "co-authored-by:", or holding "generated
// with", the coding assistant's page address or its no-reply address).
std::vector<std::string_view> lines_without_attribution(std::string_view message);
// The pieces between "-" characters, empty pieces left out.
std::vector<std::string_view> hyphen_pieces(std::string_view text);
// The words that do not contain "refs/".
std::vector<std::string_view> words_without_refs(std::string_view text);
// The numbers of the words "#<digits>" ("#+<digits>" too), in order.
std::vector<uint64_t> hash_numbers(std::span<const std::string_view> words);
// The words of the second list moved to the end of the first.
void append_string_list(std::vector<std::string>& into, std::vector<std::string>&& more);

// ---- name lists --------------------------------------------------------------

void remove_string(std::vector<std::string>& names, std::string_view name);
// The first of each run of consecutive equal names stays.
void dedup_strings(std::vector<std::string>& names);
void dedup_text_views(std::vector<std::string_view>& texts);
// Drops the names B holds.
void drop_names_held(std::vector<std::string>& names, std::span<const std::string> held);
// Drops the names the set holds; no set, or an empty one, changes nothing.
void drop_names_in_set(std::vector<std::string>& names, const std::set<std::string, std::less<>>* set);
// Keeps the keys the test passes; the test is asked once per key.
void keep_passing_keys(std::vector<std::string>& keys, const std::function<bool(std::string_view)>& test);
// A release version: the text trimmed, then read as dotted numbers.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// Keeps the texts `parse_version` reads (the kept texts are not trimmed).
void keep_version_texts(std::vector<std::string>& texts);
void drop_numbers_held(std::vector<uint64_t>& numbers, std::span<const uint64_t> held);
// The names of A that B holds, in A's order.
std::vector<std::string> keep_names_held(std::vector<std::string>&& names, std::span<const std::string> held);
// Copies of the entries' names that differ from `name`.
template <class Extra>
std::vector<std::string> copy_names_except(const std::vector<std::pair<std::string, Extra>>& entries,
                                           std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.first != name) out.push_back(e.first);
  return out;
}
// For each record, its first and second texts joined by one blank.
std::vector<std::string> pair_texts(std::span<const std::array<std::string, 3>> records);
// Keeps the tests whose name names the given test as the per-test history
// matches them (an empty name matches nothing).
void keep_matching_tests(std::vector<Test>& tests, std::string_view name);
// Copies of the members of A that B does not hold, in A's order.
std::vector<std::string> strings_not_in(std::span<const std::string> a, std::span<const std::string> b);
std::vector<std::string> strings_not_in(std::span<const std::string> a, std::span<const std::string* const> b);
// Every key but `key`, ascending.
template <class Map>
std::vector<std::string> keys_except(const Map& map, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map)
    if (std::string_view(k) != key) out.push_back(k);
  return out;
}
// The lists that hold at least one pair, moved out in order.
template <size_t N>
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> nonempty_lists(
    std::array<std::vector<std::pair<uint64_t, uint64_t>>, N>&& lists) {
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> out;
  for (auto& l : lists)
    if (!l.empty()) out.push_back(std::move(l));
  return out;
}
// The texts trimmed, those empty after trimming left out.
std::vector<std::string> trim_name_list(std::span<const std::string> texts);
// The pieces between commas, trimmed, empty ones left out.
std::vector<std::string> comma_list(std::string_view text);
// The tenant ids among the names, ascending.
std::vector<std::string> tenant_ids_of(const std::set<std::string, std::less<>>& names);

// ---- buffers and files ---------------------------------------------------------

inline void append_bytes(std::string& buffer, std::string_view bytes) { buffer.append(bytes); }
// The file's text trimmed of white space; empty when the file is missing,
// unreadable or not UTF-8.
std::string read_trimmed_file(const std::filesystem::path& dir, std::string_view name);

// ---- numbers ------------------------------------------------------------------

// n bytes read from the pairs of hex digits at the text's start; "hex" for a
// pair that is not one. The caller checks the length.
Result<std::vector<uint8_t>> hex_to_bytes(std::string_view text, size_t n);
// The bytes of a whole hexadecimal text, two digits a byte, either case; a
// pair that is not hexadecimal (or a lone digit at the end) fails with
// "hex". A reader that needs a set length checks it first.
Result<std::string> decode_hex(std::string_view text);
// The numbers of a text of decimal numbers joined by "."; an empty part or
// one that is not a decimal number fails (the caller says what it read).
Result<std::vector<uint64_t>> version_numbers(std::string_view text);
std::optional<std::vector<uint64_t>> dotted_numbers_or_none(std::string_view text);

// ---- JSON and YAML lists -----------------------------------------------------------

// The string members of the array; none for an absent array.
std::vector<std::string> json_array_strings(const nlohmann::json* array);
std::vector<std::string> json_string_members(std::span<const nlohmann::json> values);
// The string members of the first array, each further one and the last.
std::vector<std::string> json_string_members_flat(const nlohmann::json* first,
                                                  std::span<const nlohmann::json* const> further,
                                                  const nlohmann::json* last);
// The texts of the string values among the values, borrowed.
std::vector<std::string_view> json_string_texts(std::span<const nlohmann::json> values);
// The texts of the string values, tagged values looked through.
std::vector<std::string> yaml_sequence_strings(std::span<const base::YamlValue> values);
// The members of a `type` list as texts; fails at a member that is not one.
Result<std::vector<std::string>> type_list_strings(std::span<const nlohmann::json> members);
// Whether two JSON values are equal, numbers only when of one kind (unsigned,
// signed, floating) and one value.
bool json_values_same(const nlohmann::json& a, const nlohmann::json& b);
// The first of each run of consecutive equal values stays.
void dedup_json_values(std::vector<nlohmann::json>& values);
// The value of every line that reads as exactly one JSON document.
std::vector<nlohmann::json> json_lines_values(std::string_view text);
// The member "tenant" renamed when it is the string `from`.
void rename_tenant_member(nlohmann::json& object, std::string_view from, std::string_view to);

// ---- readers of git output, environment files and forms --------------------------------

enum class ChangeKind { added, modified, deleted };
// Lines of `git diff --name-status --no-renames`: (path, kind).
std::vector<std::pair<std::string, ChangeKind>> name_status_changes(std::string_view output);
// Lines of `git ls-tree -r -l`: (path, size); subtree and submodule lines give nothing.
std::vector<std::pair<std::string, uint64_t>> tree_entry_sizes(std::string_view output);
// Lines "<object> <ref>".
std::vector<std::pair<std::string_view, std::string_view>> object_ref_pairs(std::string_view output);
// The number n of a tag "v<series>.<n>".
std::optional<uint64_t> series_tag_number(std::string_view tag, uint64_t series);
// Lines "<tag> <object> [<peeled>]" of one series: (n, commit), the peeled
// commit when there is one.
std::vector<std::pair<uint64_t, std::string>> series_release_tags(std::string_view output, uint64_t series);
// KEY=value lines ("export " allowed, "#" comments, quotes around the value
// dropped).
std::vector<std::pair<std::string, std::string>> env_file_pairs(std::string_view text);
// "name value" texts: name not empty nor beginning "row", value not empty
// and without a further space.
std::vector<std::pair<std::string, std::string>> spaced_name_values(std::span<const std::string> texts);

// ---- lists of numbers ------------------------------------------------------------

// Durations: end minus start, 0 when the start lies after the end.
inline uint64_t duration_between(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }
struct TimeWindow {
  uint64_t from = 0;
  uint64_t to = 0;
  bool holds(uint64_t t) const { return from <= t && t < to; }
};
std::vector<double> positive_finite(std::span<const double> values);
std::vector<uint64_t> values_at_least(std::span<const uint64_t> values, uint64_t bound);
template <class Record>
std::vector<uint64_t> flagged_value(const std::optional<Record>& record) {
  if (record && record->flag) return {record->value};
  return {};
}

}  // namespace halvorix::core
