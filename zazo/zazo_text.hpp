#pragma once
// Text helpers of the git plumbing: Unicode white space trimmed from git's
// output, and lines split the way the merge code reads them.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::zazo {

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at both ends (a text of white space
// alone gives the empty text).
std::string_view trim_zazo_text(std::string_view text);
// The text without Unicode white space at its end.
std::string_view trim_zazo_text_end(std::string_view text);
// True when the text is empty or holds only Unicode white space.
bool is_blank_text(std::string_view text);

// Git's output as text: invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Lines split at "\n", one "\r" right before a "\n" dropped with it; a text
// ending in "\n" has no empty last line, the empty text has no lines.
std::vector<std::string> split_text_lines(std::string_view text);

// The arguments joined with single blanks, without quoting.
std::string join_args(const std::vector<std::string>& args);
// Lines joined with "\n", one more "\n" at the end when `final_newline`.
std::string join_driver_lines(const std::vector<std::string>& lines, bool final_newline);

// The first `n` characters of an id or name (all of it when shorter).
std::string_view short_id(std::string_view id, size_t n = 12);

}  // namespace halvorix::zazo
