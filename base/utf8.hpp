#pragma once
// UTF-8 text: checking, lossy decoding, counting characters, Unicode white
// space (the White_Space property), lower-casing and letters and digits over
// UTF-8 texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::base {

struct Utf8Char {
  char32_t cp = 0;   // the character, when ok
  size_t len = 0;    // bytes taken, at least 1
  bool ok = false;   // false: `len` bytes form one ill-formed subsequence
};

// Decodes the character at text[i] (i < text.size()). An ill-formed sequence
// takes the length of its maximal valid prefix, at least one byte, so lossy
// decoding puts one U+FFFD per such subsequence.
Utf8Char utf8_decode_at(std::string_view text, size_t i);

bool utf8_valid(std::string_view bytes);
// The bytes with every ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first ill-formed subsequence with a few bytes before it, every byte of
// it written `\xHH` (the text around kept): what a message shows of bytes
// that are not UTF-8. Empty for valid UTF-8.
std::string utf8_fault_shown(std::string_view bytes);
// The first n characters (never a cut inside a character).
std::string_view utf8_prefix(std::string_view text, size_t n);
size_t utf8_length(std::string_view text);

bool is_unicode_space(char32_t c);
// The length in bytes of the white space character at text[i], or 0.
size_t unicode_space_at(std::string_view text, size_t i);
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
bool has_unicode_space(std::string_view text);
// The pieces of the text between runs of white space (none empty), at most
// max_words of them.
std::vector<std::string_view> unicode_words(std::string_view text, size_t max_words = SIZE_MAX);

// The text with every character lowered by Unicode's case mapping (ASCII
// directly, others through the C.UTF-8 locale's tables); ill-formed bytes
// are kept as they are.
std::string unicode_lower(std::string_view text);
// A Unicode letter or digit.
bool is_unicode_alnum(char32_t c);
// A Unicode letter.
bool is_unicode_alpha(char32_t c);
// Appends the UTF-8 bytes of one code point (below 0x110000).
void append_utf8(std::string& out, char32_t c);

}  // namespace halvorix::base
