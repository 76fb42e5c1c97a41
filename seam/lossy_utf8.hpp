#pragma once
// Bytes read as UTF-8 text, every invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart, as the Unicode standard advises).

#include <string>
#include <string_view>

namespace halvorix::seam {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace halvorix::seam
