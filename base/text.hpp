#pragma once
// Plain text helpers that know nothing of the system's words: cutting a text
// at one character, its first line, and paths or addresses without their
// trailing slashes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::base {

// Every piece of the text between occurrences of `sep`, empty pieces
// included: "a,,b" gives "a", "", "b"; a text ending in `sep` ends with an
// empty piece, and the empty text gives one empty piece.
std::vector<std::string_view> split_at(std::string_view text, char sep);

// A decimal whole number, optionally led by one "+", that fits in 64 bits;
// none for anything else.
std::optional<uint64_t> decimal_whole(std::string_view text);

// The text up to its first line feed (all of it without one), without a
// carriage return ending it.
std::string_view first_line(std::string_view text);

// The text with ASCII capitals made small; every other byte kept.
std::string ascii_lower(std::string_view text);

// Whether two texts are the same but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text without the slashes that end it ("/" alone gives "").
std::string without_trailing_slashes(std::string_view text);

// A text as a debugging print shows it: in double quotes, with quotes,
// backslashes, NUL, tabs and line ends escaped, and every other control
// character (C0, DEL and C1) as \u{hex}.
std::string debug_quoted(std::string_view text);

// Whether the text is a full object id as git writes one: 40 or 64 small
// hexadecimal digits.
inline bool is_full_hex_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The environment variable's value, none when it is not set.
std::optional<std::string> env_text(const char* name);

}  // namespace halvorix::base
