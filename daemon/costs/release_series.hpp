#pragma once
// The two text routines of starting a new release series: the next series
// from the current one and a step, and the one-line edit of a branch file's
// text that sets the release step's `series`. Called by `release_series`.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

// `major` (0.5 -> 1.0) or `minor` (0.5 -> 0.6, 2 -> 2.1). Fails with "release
// series `{}` is not like 1 or 0.4" or "`step` is `minor` or `major`, not `{}`".
Result<std::string> next_release_series(std::string_view series, std::string_view step);

// The text with only the release step's `series` line written (or added
// right after "release:"); fails with "the file has no release step (`on:
// landed: - release:`)".
Result<std::string> set_release_series_line(std::string_view text, std::string_view series);

}  // namespace halvorix::daemon
