/*
 * Turns texts, JSON, YAML, git output and environment files into lists, and filters such lists
 * while keeping their order. Text is cut by one of two walks: for_each_line treats "\r\n" as a
 * line end and gives nothing after a final newline, while for_each_piece keeps the "\r" and the
 * last empty piece. Results made of string_view point into the caller's data, which must outlive
 * them and stay unchanged; results made of std::string are copies or moved strings. The version
 * readers all end in version_numbers, which refuses a bad digit or an overflow instead of
 * wrapping.
 */
#include "core/list_utils.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "core/per_test.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::core {

namespace detail_list_utils {

// Calls `each` with every line of the text by the line rule.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  // An empty rest ends the walk, so "" gives no line and "a\n" gives just "a".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      each(text);
      return;
    }
    std::string_view line = text.substr(0, nl);
    // A "\r" is dropped only in front of a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    text.remove_prefix(nl + 1);
  }
}

// Calls `each` with every piece of the text cut at "\n", the empty piece
// after a final "\n" included.
template <class Each>
void for_each_piece(std::string_view text, char sep, Each&& each) {
  // The cut is made at whatever `sep` is. There is no test for an empty text, so "" still gives
  // one call with an empty piece.
  for (;;) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      each(text);
      return;
    }
    each(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The negative value marks a character that is no hex digit; hex_to_bytes tests for it.
  return -1;
}

}  // namespace detail_list_utils

// ---- splitting texts -------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  detail_list_utils::for_each_line(text, [&](std::string_view l) { out.push_back(l); });
  return out;
}

std::vector<std::string> lines_to_strings(std::string_view text) {
  std::vector<std::string> out;
  // Each line is copied, so this result may outlive `text`, unlike that of split_lines.
  detail_list_utils::for_each_line(text, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

std::vector<std::string_view> split_whitespace_refs(std::string_view text) { return base::unicode_words(text); }

std::vector<std::string> split_whitespace_owned(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : base::unicode_words(text)) out.emplace_back(w);
  return out;
}

std::vector<std::vector<std::string_view>> words_of_lines(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  detail_list_utils::for_each_piece(text, '\n', [&](std::string_view line) {
    // The test looks at the first byte before the words are cut, so "-a b" is left out while " -a
    // b" is kept.
    if (line.starts_with('-')) return;
    auto words = base::unicode_words(line);
    if (!words.empty()) out.push_back(std::move(words));
  });
  return out;
}

std::vector<std::string_view> split_to_strings(std::string_view text, char sep) { return base::split_at(text, sep); }

std::vector<std::string_view> split_and_trim(std::string_view text, char sep) {
  std::vector<std::string_view> out = base::split_at(text, sep);
  // A piece that trims to nothing stays as an empty view, so a piece keeps its position;
  // comma_list drops such pieces.
  for (std::string_view& p : out) p = base::trim_unicode_space(p);
  return out;
}

std::vector<std::string_view> lines_after(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  size_t seen = 0;
  detail_list_utils::for_each_line(text, [&](std::string_view l) {
    // The counter is compared before it grows: with n = 2 the first two lines are passed over and
    // the third is the first kept. An n beyond the last line gives an empty list.
    if (seen++ >= n) out.push_back(l);
  });
  return out;
}

std::vector<std::string_view> first_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  detail_list_utils::for_each_line(text, [&](std::string_view l) {
    if (out.size() < n) out.push_back(l);
  });
  return out;
}

std::vector<std::string_view> first_nonempty_trimmed(std::span<const std::string> texts, size_t n) {
  std::vector<std::string_view> out;
  for (const std::string& t : texts) {
    // The limit counts kept texts, not those looked at: {" ", "a", "b"} with n = 1 gives "a".
    if (out.size() >= n) break;
    const std::string_view trimmed = base::trim_unicode_space(t);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

std::vector<std::string_view> nonempty_texts(std::span<const std::string> texts) {
  std::vector<std::string_view> out;
  for (const std::string& t : texts)
    if (!t.empty()) out.push_back(t);
  return out;
}

std::vector<std::string_view> full_commit_ids(std::span<const std::string> texts) {
  std::vector<std::string_view> out;
  for (const std::string& t : texts)
    if (t.size() == 40 && std::all_of(t.begin(), t.end(), detail_list_utils::is_hex)) out.push_back(t);
  return out;
}

std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  detail_list_utils::for_each_line(text, [&](std::string_view l) {
    // Trimming serves the test alone; a kept line still has its indentation.
    if (!base::trim_unicode_space(l).empty()) out.push_back(l);
  });
  return out;
}

std::vector<std::string_view> nonempty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  detail_list_utils::for_each_line(text, [&](std::string_view l) {
    // A line of spaces counts as nonempty here, where nonblank_lines drops it.
    if (!l.empty()) out.push_back(l);
  });
  return out;
}

bool names_failure(std::string_view line) {
  // The marks are searched in a lowered copy of the line, so a new one must be written in lower
  // case. A mark inside a longer word counts too: "Failed" matches "fail".
  static constexpr std::array<std::string_view, 13> marks{
      "error",  "fatal",   "fail",   "panicked", "cannot",        "can't",    "no such",
      "not found", "refused", "denied", "unable",   "no merge-base", "could not"};
  const std::string lower = base::ascii_lower(line);
  for (std::string_view m : marks)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

std::vector<std::string_view> error_lines(std::span<const std::string_view> lines) {
  std::vector<std::string_view> out;
  for (std::string_view l : lines)
    if (names_failure(l)) out.push_back(l);
  return out;
}

std::vector<std::string_view> lines_without_attribution(std::string_view message) {
  static constexpr std::array<std::string_view, 3> marks{"generated with", "claude.com/claude-code",
                                                        "noreply@anthropic.com"};
  std::vector<std::string_view> out;
  // Cutting by pieces lets a caller join the result with "\n" and get back the message without the
  // dropped lines, its final newline included.
  detail_list_utils::for_each_piece(message, '\n', [&](std::string_view piece) {
    // The trimmed and lowered copy is used for the tests; the piece itself is kept as written.
    const std::string lower = base::ascii_lower(base::trim_unicode_space(piece));
    if (lower.starts_with("co-authored-by:")) return;
    for (std::string_view m : marks)
      if (lower.find(m) != std::string::npos) return;
    out.push_back(piece);
  });
  return out;
}

std::vector<std::string_view> hyphen_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  detail_list_utils::for_each_piece(text, '-', [&](std::string_view p) {
    // Doubled, leading and trailing hyphens leave no trace: "-a--b-" gives "a" and "b".
    if (!p.empty()) out.push_back(p);
  });
  return out;
}

std::vector<std::string_view> words_without_refs(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view w : base::unicode_words(text))
    if (w.find("refs/") == std::string_view::npos) out.push_back(w);
  return out;
}

std::vector<uint64_t> hash_numbers(std::span<const std::string_view> words) {
  std::vector<uint64_t> out;
  for (std::string_view w : words) {
    if (w.size() < 2 || w[0] != '#') continue;
    w.remove_prefix(1);
    if (w.starts_with('+')) w.remove_prefix(1);
    // After one optional "+" the rest must be ASCII digits to its end: "#12" and "#+12" pass,
    // while "#12," and "#+" are skipped.
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto n = base::decimal_whole(w)) out.push_back(*n);
  }
  return out;
}

void append_string_list(std::vector<std::string>& into, std::vector<std::string>&& more) {
  into.reserve(into.size() + more.size());
  for (std::string& s : more) into.push_back(std::move(s));
  // Moving from the strings leaves them in `more` with unspecified contents; clearing gives the
  // caller an empty list.
  more.clear();
}

// ---- name lists --------------------------------------------------------------

void remove_string(std::vector<std::string>& names, std::string_view name) {
  // `name` must not view a string inside `names`, because erase_if moves elements while it is
  // still comparing.
  std::erase_if(names, [&](const std::string& n) { return n == name; });
}

// Only neighbours are compared: {a, a, b, a} becomes {a, b, a}. Equal names must stand together,
// as after a sort, for each to remain once.
void dedup_strings(std::vector<std::string>& names) { names.erase(std::unique(names.begin(), names.end()), names.end()); }

void dedup_text_views(std::vector<std::string_view>& texts) {
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

void drop_names_held(std::vector<std::string>& names, std::span<const std::string> held) {
  // `held` must not be part of `names`, whose strings move during the pass. Each name is searched
  // for linearly, so the cost grows with the product of both lengths.
  std::erase_if(names, [&](const std::string& n) { return std::find(held.begin(), held.end(), n) != held.end(); });
}

void drop_names_in_set(std::vector<std::string>& names, const std::set<std::string, std::less<>>* set) {
  // A null set means the same as an empty one: nothing is dropped.
  if (!set || set->empty()) return;
  std::erase_if(names, [&](const std::string& n) { return set->contains(n); });
}

void keep_passing_keys(std::vector<std::string>& keys, const std::function<bool(std::string_view)>& test) {
  // The test says what to keep, hence the negation. An empty std::function would throw as soon as
  // there is a key to test.
  std::erase_if(keys, [&](const std::string& k) { return !test(k); });
}

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  // Space is trimmed around the whole text but not around its numbers: " 1.2 " reads as {1, 2},
  // while "1. 2" gives nothing.
  return dotted_numbers_or_none(base::trim_unicode_space(text));
}

void keep_version_texts(std::vector<std::string>& texts) {
  // What counts is whether a version was read, not its value, so "0" stays; kept texts are not
  // trimmed.
  std::erase_if(texts, [](const std::string& t) { return !parse_version(t); });
}

void drop_numbers_held(std::vector<uint64_t>& numbers, std::span<const uint64_t> held) {
  std::erase_if(numbers, [&](uint64_t n) { return std::find(held.begin(), held.end(), n) != held.end(); });
}

std::vector<std::string> keep_names_held(std::vector<std::string>&& names, std::span<const std::string> held) {
  std::vector<std::string> out;
  for (std::string& n : names)
    if (std::find(held.begin(), held.end(), n) != held.end()) out.push_back(std::move(n));
  names.clear();
  return out;
}

std::vector<std::string> pair_texts(std::span<const std::array<std::string, 3>> records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  // The third text of a record plays no part: {"a", "b", "c"} gives "a b".
  for (const auto& r : records) out.push_back(r[0] + " " + r[1]);
  return out;
}

void keep_matching_tests(std::vector<Test>& tests, std::string_view name) {
  // Whether a test stays is decided by test_names_match, so a change to that rule changes this
  // filter too.
  std::erase_if(tests, [&](const Test& t) { return !test_names_match(t.name, name); });
}

std::vector<std::string> strings_not_in(std::span<const std::string> a, std::span<const std::string> b) {
  std::vector<std::string> out;
  for (const std::string& s : a)
    if (std::find(b.begin(), b.end(), s) == b.end()) out.push_back(s);
  return out;
}

std::vector<std::string> strings_not_in(std::span<const std::string> a, std::span<const std::string* const> b) {
  std::vector<std::string> out;
  for (const std::string& s : a)
    if (std::none_of(b.begin(), b.end(), [&](const std::string* p) { return *p == s; })) out.push_back(s);
  return out;
}

std::vector<std::string> trim_name_list(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    const std::string_view trimmed = base::trim_unicode_space(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::split_at(text, ',')) {
    const std::string_view trimmed = base::trim_unicode_space(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> tenant_ids_of(const std::set<std::string, std::less<>>& names) {
  std::vector<std::string> out;
  // The walk follows the set, so the ids come out sorted and without repeats.
  for (const std::string& n : names)
    if (seam::is_tenant_id(n)) out.push_back(n);
  return out;
}

// ---- buffers and files ---------------------------------------------------------

std::string read_trimmed_file(const std::filesystem::path& dir, std::string_view name) {
  auto bytes = base::read_file_if_exists(dir / name);
  // A failed read, a missing file and bytes that are not valid UTF-8 all give an empty text, which
  // the caller cannot tell from a blank file. The order matters: the result is tested before the
  // optional inside it, and that before its bytes.
  if (!bytes || !*bytes || !base::utf8_valid(**bytes)) return {};
  return std::string(base::trim_unicode_space(**bytes));
}

// ---- numbers ------------------------------------------------------------------

Result<std::vector<uint8_t>> hex_to_bytes(std::string_view text, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The length is tested before each pair is read, so a short text fails instead of being read
    // past its end: n = 2 needs four characters. Characters beyond 2 * n are not looked at.
    if (2 * i + 2 > text.size()) return fail(Error("hex"));
    const char a = text[2 * i], b = text[2 * i + 1];
    int v = -1;
    // A "+" in the first place leaves a single digit to give the value: "+f" is 15, where "1f" is
    // 1 * 16 + 15 = 31.
    if (a == '+') v = detail_list_utils::hex_value(b);
    else if (detail_list_utils::hex_value(a) >= 0 && detail_list_utils::hex_value(b) >= 0)
      v = detail_list_utils::hex_value(a) * 16 + detail_list_utils::hex_value(b);
    if (v < 0) return fail(Error("hex"));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

Result<std::string> decode_hex(std::string_view text) {
  // Halving an odd length would silently lose the last digit: "abc" would be read as the single
  // byte "ab".
  if (text.size() % 2 != 0) return fail(Error("hex"));
  HX_ASSIGN(std::vector<uint8_t> bytes, hex_to_bytes(text, text.size() / 2));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::vector<uint64_t>> version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  for (std::string_view piece : base::split_at(text, '.')) {
    // An empty piece, as in "1..2", gets its own message before the digit test.
    if (piece.empty()) return fail(Error("empty number in the version"));
    std::string_view digits = piece;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Testing the digits first leaves overflow as the one way the conversion below can fail, so
    // each message names the right cause. The "+" is removed above because std::from_chars does
    // not take it.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail(Error(fmt::format("invalid digit in the version number `{}`", piece)));
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size())
      return fail(Error(fmt::format("version number `{}` is too large", piece)));
    out.push_back(v);
  }
  return out;
}

std::optional<std::vector<uint64_t>> dotted_numbers_or_none(std::string_view text) {
  auto r = version_numbers(text);
  // The reason for the failure is dropped here; callers that must report it use version_numbers.
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- JSON and YAML lists -----------------------------------------------------------

std::vector<std::string> json_array_strings(const nlohmann::json* array) {
  std::vector<std::string> out;
  // A null pointer and a value that is no array both give an empty list, so a looked-up member can
  // be passed without a test.
  if (!array || !array->is_array()) return out;
  for (const auto& v : *array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> json_string_members(std::span<const nlohmann::json> values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> json_string_members_flat(const nlohmann::json* first,
                                                  std::span<const nlohmann::json* const> further,
                                                  const nlohmann::json* last) {
  std::vector<std::string> out;
  // Each part goes through json_array_strings, so a null pointer or a value that is no array adds
  // nothing. The order is first, further, last.
  auto walk = [&](const nlohmann::json* a) {
    for (std::string& s : json_array_strings(a)) out.push_back(std::move(s));
  };
  walk(first);
  for (const nlohmann::json* a : further) walk(a);
  walk(last);
  return out;
}

std::vector<std::string_view> json_string_texts(std::span<const nlohmann::json> values) {
  std::vector<std::string_view> out;
  for (const auto& v : values)
    if (v.is_string()) out.push_back(v.get_ref<const std::string&>());
  return out;
}

std::vector<std::string> yaml_sequence_strings(std::span<const base::YamlValue> values) {
  std::vector<std::string> out;
  for (const base::YamlValue& v : values)
    if (v.untagged().is_string()) out.push_back(v.untagged().str());
  return out;
}

Result<std::vector<std::string>> type_list_strings(std::span<const nlohmann::json> members) {
  std::vector<std::string> out;
  for (const auto& v : members) {
    // One member that is no string fails the whole list, where json_string_members would pass over
    // it.
    if (!v.is_string()) return fail(Error("`type` is `pr`, `issue` or a list of them"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool json_values_same(const nlohmann::json& a, const nlohmann::json& b) {
  // The library's own comparison finds 1 and 1.0 equal; testing the types first keeps them apart,
  // and the recursion carries this into arrays and objects.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_values_same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough: `b` has no room for a further
    // key.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

void dedup_json_values(std::vector<nlohmann::json>& values) {
  // Like dedup_strings this removes equal neighbours only, but by json_values_same, so 1 next to
  // 1.0 stays.
  values.erase(std::unique(values.begin(), values.end(), json_values_same), values.end());
}

std::vector<nlohmann::json> json_lines_values(std::string_view text) {
  std::vector<nlohmann::json> out;
  detail_list_utils::for_each_line(text, [&](std::string_view line) {
    // With exceptions turned off a line that does not parse comes back as a discarded value, so a
    // blank or broken line is skipped and the rest is still read.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  });
  return out;
}

void rename_tenant_member(nlohmann::json& object, std::string_view from, std::string_view to) {
  if (!object.is_object()) return;
  auto it = object.find("tenant");
  // The type is tested before get_ref, which throws on a value that is no string. A tenant other
  // than `from` is left as it is.
  if (it != object.end() && it->is_string() && it->get_ref<const std::string&>() == from) *it = std::string(to);
}

// ---- readers of git output and environment files -----------------------------------

std::vector<std::pair<std::string, ChangeKind>> name_status_changes(std::string_view output) {
  std::vector<std::pair<std::string, ChangeKind>> out;
  detail_list_utils::for_each_piece(output, '\n', [&](std::string_view line) {
    const size_t tab = line.find('\t');
    // A tab in the first place would leave no status letter to read below.
    if (tab == std::string_view::npos || tab == 0) return;
    const char k = line[0];
    out.emplace_back(std::string(line.substr(tab + 1)),
                     k == 'A' ? ChangeKind::added : k == 'D' ? ChangeKind::deleted : ChangeKind::modified);
  });
  return out;
}

std::vector<std::pair<std::string, uint64_t>> tree_entry_sizes(std::string_view output) {
  std::vector<std::pair<std::string, uint64_t>> out;
  detail_list_utils::for_each_piece(output, '\n', [&](std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    // Words are cut before the tab alone, so spaces in the path neither shift the fourth word, the
    // size, nor break up the path.
    const auto words = base::unicode_words(line.substr(0, tab));
    if (words.size() < 4) return;
    if (auto size = base::decimal_whole(words[3])) out.emplace_back(std::string(line.substr(tab + 1)), *size);
  });
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> object_ref_pairs(std::string_view output) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  detail_list_utils::for_each_line(output, [&](std::string_view line) {
    const size_t sp = line.find(' ');
    // The cut is at the first space: "abc refs/x y" gives "abc" and "refs/x y". A line without a
    // space is skipped.
    if (sp != std::string_view::npos) out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  });
  return out;
}

std::optional<uint64_t> series_tag_number(std::string_view tag, uint64_t series) {
  // The dot closes the series number, so series 1 does not take "v12.3" for its own.
  const std::string prefix = fmt::format("v{}.", series);
  if (!tag.starts_with(prefix)) return std::nullopt;
  const std::string_view n = tag.substr(prefix.size());
  // Digits must run to the end: for series 1, "v1.20" gives 20, while "v1.2.3" and "v1.2-rc1" give
  // nothing.
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return base::decimal_whole(n);
}

std::vector<std::pair<uint64_t, std::string>> series_release_tags(std::string_view output, uint64_t series) {
  std::vector<std::pair<uint64_t, std::string>> out;
  detail_list_utils::for_each_line(output, [&](std::string_view line) {
    const auto words = base::unicode_words(line);
    if (words.size() < 2) return;
    const auto n = series_tag_number(words[0], series);
    if (!n) return;
    // A third word wins over the second: for series 3, "v3.7 aaa bbb" gives (7, "bbb") and "v3.7
    // aaa" gives (7, "aaa").
    out.emplace_back(*n, std::string(words.size() >= 3 ? words[2] : words[1]));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> env_file_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  detail_list_utils::for_each_line(text, [&](std::string_view line) {
    line = base::trim_unicode_space(line);
    // Trimming first lets an indented "export " be found; its seven characters go before the tests
    // for an empty line and a "#".
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    if (line.empty() || line.starts_with('#')) return;
    // The first "=" is the cut, so "A=b=c" gives the value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = base::trim_unicode_space(line.substr(0, eq));
    std::string_view value = base::trim_unicode_space(line.substr(eq + 1));
    // At least two characters are needed, or a lone quote would serve as both ends. One matching
    // pair is removed and its inside kept as it is: export A = "b c" gives (A, b c).
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(key), std::string(value));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> spaced_name_values(std::span<const std::string> texts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& t : texts) {
    const size_t sp = t.find(' ');
    if (sp == std::string::npos) continue;
    const std::string_view name = std::string_view(t).substr(0, sp);
    const std::string_view value = std::string_view(t).substr(sp + 1);
    // A pair needs exactly one space with text on both sides: "time 12" passes, while "a b c" and
    // "time " do not. Names that begin with "row" are left out, "rows" among them.
    if (name.empty() || name.starts_with("row") || value.empty() || value.find(' ') != std::string_view::npos)
      continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// ---- lists of numbers ------------------------------------------------------------

std::vector<double> positive_finite(std::span<const double> values) {
  std::vector<double> out;
  for (double v : values)
    if (std::isfinite(v) && v > 0) out.push_back(v);
  return out;
}

std::vector<uint64_t> values_at_least(std::span<const uint64_t> values, uint64_t bound) {
  std::vector<uint64_t> out;
  for (uint64_t v : values)
    if (v >= bound) out.push_back(v);
  return out;
}

}  // namespace halvorix::core
