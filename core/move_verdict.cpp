/*
 * Turns verdict records into JSON text and back, and answers yes-or-no questions about a verdict.
 * The conversions hand the record to the shared JSON layer, while the two colour tests read only
 * `green`, `reds` and `checks`. The change lookup works on a bare text and cuts it into words with
 * the white space test of the detail namespace. Nothing here keeps state between calls.
 */
#include "core/move_verdict.hpp"

#include <algorithm>
#include <charconv>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core {

std::string write_move_verdict(const MoveVerdict& v) { return base::to_json_pretty(v); }

Result<MoveVerdict> parse_move_verdict(std::string_view text) { return base::from_json<MoveVerdict>(text); }

bool red_only_by_config(const MoveVerdict& v) {
  if (v.green || v.reds.empty() || v.checks.empty()) return false;
  bool some_config = false;
  for (const std::string& red : v.reds) {
    auto it = std::find_if(v.checks.begin(), v.checks.end(), [&](const auto& c) { return c.first == red; });
    // A red without an entry in `checks` has no known cause, so the answer is no.
    if (it == v.checks.end()) return false;
    if (it->second == "config") some_config = true;
    else if (it->second != "blocked") return false;
  }
  // Reds that are all "blocked" end here with false, since at least one "config" is needed.
  return some_config;
}

bool counts_as_red_verdict(const MoveVerdict& v) {
  if (v.green) return false;
  if (!v.reds.empty()) return true;
  // With no checks at all this is true, so a verdict neither green nor detailed weighs as red.
  return std::none_of(v.checks.begin(), v.checks.end(),
                      [](const auto& c) { return c.second == "blocked by target"; });
}

namespace detail_move_verdict {

// Needs i < s.size(). `len` is the byte length of the white space found, and 1 when there is none.
// Reads past the end give 0, so a cut-off sequence never matches.
bool is_unicode_space_at(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680,
  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) {
    len = 2;
    return true;
  }
  if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) {
    len = 3;
    return true;
  }
  if (c == 0xe2 && at(i + 1) == 0x80 && ((at(i + 2) >= 0x80 && at(i + 2) <= 0x8a) || at(i + 2) == 0xa8 ||
                                          at(i + 2) == 0xa9 || at(i + 2) == 0xaf)) {
    len = 3;
    return true;
  }
  if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) {
    len = 3;
    return true;
  }
  if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) {
    len = 3;
    return true;
  }
  return false;
}

}  // namespace detail_move_verdict

bool on_names_change(std::string_view on, uint64_t change) {
  const size_t with = on.find(" with ");
  if (with == std::string_view::npos) return false;
  std::string_view rest = on.substr(with + 6);
  size_t i = 0;
  while (i < rest.size()) {
    size_t len = 0;
    if (detail_move_verdict::is_unicode_space_at(rest, i, len)) {
      i += len;
      continue;
    }
    // Stepping by single bytes is sound in UTF-8, as no continuation byte equals a lead byte
    // tested for.
    size_t j = i;
    while (j < rest.size() && !detail_move_verdict::is_unicode_space_at(rest, j, len)) ++j;
    std::string_view word = rest.substr(i, j - i);
    i = j;
    if (word.starts_with('#')) word.remove_prefix(1);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // The whole word must be digits: "#+12" gives 12, but "12," is passed over, as is a number too
    // large for 64 bits.
    if (ec == std::errc() && end == word.data() + word.size() && n == change) return true;
  }
  return false;
}

}  // namespace halvorix::core

namespace halvorix::core {

HALVORIX_MEMBERS_DEFAULTED(MoveVerdict)

}  // namespace halvorix::core
