#pragma once
// The one quoting rule for every value pasted into a script the runner
// builds: wrapped in single quotes, each single quote written as '\''.
// Values the program makes itself from letters, digits, dots and hyphens
// only (commit ids, job marks, numbers) may go in as they are.

#include <string>
#include <string_view>

namespace halvorix::exec {

std::string shell_quote(std::string_view text);

// A copy of the text with every `c` replaced by `with`.
std::string replace_char(std::string_view text, char c, std::string_view with);

}  // namespace halvorix::exec
