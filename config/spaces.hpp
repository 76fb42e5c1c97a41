#pragma once
// Unicode white space as the configuration readers trim and split
// operator-written values; the helpers themselves live in base/utf8.hpp.

#include "base/utf8.hpp"

namespace halvorix::config {

using base::has_unicode_space;
using base::is_unicode_space;
inline std::string_view trim_config_text(std::string_view text) { return base::trim_unicode_space(text); }
inline std::string_view trim_config_text_end(std::string_view text) { return base::trim_unicode_space_end(text); }
inline std::vector<std::string_view> split_unicode_space(std::string_view text) { return base::unicode_words(text); }

}  // namespace halvorix::config
