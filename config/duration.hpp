#pragma once
// Duration texts of the configuration files: a whole number and one unit
// letter, `s`, `m` or `h` (90s, 45m, 2h).

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::config {

// Seconds of a duration text, never 0. The text is trimmed of white space
// first; the messages quote the trimmed text: "deadline `{}`: write it as
// 90s, 45m or 2h", "deadline `{}`: too long to count in seconds",
// "deadline `{}` is zero".
Result<uint64_t> parse_deadline_secs(std::string_view text);

}  // namespace halvorix::config
