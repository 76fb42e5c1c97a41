#pragma once
// Small UTF-8 helpers the bound layer needs to name calls and locks: texts
// cut to a number of characters, bytes made into valid text, and words split
// at Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::bound {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// The bytes as text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t n);

// The words of valid UTF-8 text, split at Unicode white space; empty words
// are skipped. At most `max_words` are returned.
std::vector<std::string_view> unicode_words(std::string_view text, size_t max_words = SIZE_MAX);

}  // namespace halvorix::bound
