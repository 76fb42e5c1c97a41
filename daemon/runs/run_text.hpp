#pragma once
// Small helpers kept with the asked-for runs: the tail of a large log cut
// at a line start, the last lines of a text, a merge base that needs no git
// for the trivial case, and the commit of a config branch with the repo's
// default branch to fall back on.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// Runs `git` with the arguments in a repository and gives its output.
using GitRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// The text when it fits in `max` bytes; else its tail from the first line
// start after the cut (from the first character boundary when no line feed
// follows). Reads only the kept tail.
std::string log_tail(std::string_view text, size_t max);
// The last `n` lines joined by "\n" (a line's trailing "\r" cut, no line
// break at the end).
std::string last_lines(std::string_view text, size_t n);
// `a` itself when a and b are the same text; else git's merge base of the
// three, or `a` when git fails.
std::string merge_base(const GitRunner& git, std::string_view a, std::string_view b, std::string_view c);
// The object id the branch name resolves to; else that of the default
// branch origin/HEAD names; else "no config branch `{}` and no default
// branch", a configuration error.
Result<std::string> resolve_config_branch(const std::filesystem::path& dir, std::string_view name);

}  // namespace halvorix::daemon
