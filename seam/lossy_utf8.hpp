#pragma once
// Bytes read as UTF-8 text, every invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart, as the Unicode standard advises).

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorix::seam {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The length in bytes of the Unicode white space character at byte i of a
// UTF-8 text, or 0 when there is none there.
size_t unicode_space_at(std::string_view text, size_t i);
// The text without the Unicode white space around it.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace halvorix::seam
