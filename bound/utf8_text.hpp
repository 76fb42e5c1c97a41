#pragma once
// Kept for the includes that still name it: the UTF-8 helpers live in base/.

#include "base/utf8.hpp"

namespace halvorix::bound {

using base::unicode_words;
using base::utf8_lossy;
using base::utf8_prefix;
using base::utf8_valid;

}  // namespace halvorix::bound
