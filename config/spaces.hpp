#pragma once
// Unicode white space (the White_Space property) over UTF-8 texts, as the
// configuration readers trim and split operator-written values.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::config {

bool is_unicode_space(char32_t c);

// The text without white space at its start and end.
std::string_view trim_config_text(std::string_view text);
// The text without white space at its end.
std::string_view trim_config_text_end(std::string_view text);
// True when the text holds a white space character anywhere.
bool has_unicode_space(std::string_view text);
// The pieces of the text between runs of white space (none empty).
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace halvorix::config
