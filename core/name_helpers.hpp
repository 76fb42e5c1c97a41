#pragma once
// Small pure rewrites of texts that make them safe as file names, store
// keys, refs or labels; character cuts; hexadecimal forms of bytes; and the
// walkers over the lines of a text. Letters and digits are ASCII only: any
// other character, a non-ASCII one included, is "other" and counts once.
// (The cut to the first n characters is first_chars and the percent form
// percent_encode, in text_helpers.hpp.)

#include <functional>
#include <string>
#include <string_view>

namespace halvorix::core {

// Letters, digits, "-", "." and "_" kept; any other character one "_".
std::string sanitize_name(std::string_view text);
// Letters, digits, "-" and "." kept; any other character one "_".
std::string sanitize_name_dash(std::string_view text);
// Letters, digits and "-" kept; any other character one "_".
std::string alnum_dash_underscore(std::string_view text);
// Letters and digits kept; any other character one "_".
std::string alnum_underscore(std::string_view text);
// Letters and digits kept; any other character one "-".
std::string alnum_dash(std::string_view text);
// Digits and lower-case letters kept, upper-case lowered; any other "-".
std::string slug_lower_dash(std::string_view text);
// Letters and digits kept, lower-case raised; every other character dropped.
std::string upper_alnum(std::string_view text);
// Control characters (below 32, 127 to 159) become a space.
std::string control_to_space(std::string_view text);
// Control characters dropped.
std::string drop_control(std::string_view text);
std::string drop_colons(std::string_view text);
std::string drop_digits(std::string_view text);
// Only "0"-"9", "a"-"f" and "A"-"F" kept.
std::string hex_digits_only(std::string_view text);

// Every character after the first n (empty when there are no more).
std::string skip_chars(std::string_view text, size_t n);

// Two lower-case hexadecimal digits a byte.
std::string bytes_to_hex(std::string_view bytes);
// The same for at most the first n bytes, lower or upper case.
std::string hex_prefix(std::string_view bytes, size_t n);
std::string hex_prefix_upper(std::string_view bytes, size_t n);

// The line walkers: each calls `yield` for its items in order. A line is a
// piece between "\n" (one "\r" before it dropped); a final piece is a line
// when it is not empty.
using LineYield = std::function<void(std::string_view)>;
using PairYield = std::function<void(std::string_view word, std::string_view rest)>;
// Each line cut at its first "#" and trimmed, split at its first white space
// into a word and the (trimmed) rest; lines without white space skipped.
void line_file_entries(std::string_view text, const PairYield& yield);
// Each line cut at its first "#" and trimmed; empty ones skipped.
void lines_without_comments(std::string_view text, const LineYield& yield);
// Each line trimmed; empty ones skipped.
void non_empty_lines(std::string_view text, const LineYield& yield);
// Each line trimmed; those shorter than `least` bytes skipped.
void lines_of_at_least(std::string_view text, size_t least, const LineYield& yield);

}  // namespace halvorix::core
