#pragma once
// Kept for the includes that still name it: the UTF-8 helpers live in base/.

#include "base/utf8.hpp"

namespace halvorix::seam {

using base::trim_unicode_space;
using base::unicode_space_at;
using base::utf8_lossy;
inline bool is_valid_utf8(std::string_view bytes) { return base::utf8_valid(bytes); }

}  // namespace halvorix::seam
