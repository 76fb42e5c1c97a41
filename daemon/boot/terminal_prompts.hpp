#pragma once
// The questions an interactive setup asks on a terminal: a line with an
// optional default, a yes-or-no question, and the closing block that may show
// a fresh token once. They work on any stream, so a script or a test drives
// them as a person would. Called by the console setup.

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// "{text}\n", flushed; a failed write is the error.
Status say(std::ostream& out, std::string_view text);
// One line, trimmed of white space around it; "the input ended" at the end of
// the input, "reading the answer" on a read error.
Result<std::string> read_answer(std::istream& in);
// "{question} [{default}]: " (or "{question}: " with no default), then one
// answer; an empty answer gives the default.
Result<std::string> ask(std::ostream& out, std::istream& in, std::string_view question, std::string_view fallback);
// "{question} (Y/n)" or "(y/N)": an empty answer gives `default_yes`, one
// that begins with y or Y yes, any other no.
Result<bool> confirm(std::ostream& out, std::istream& in, std::string_view question, bool default_yes);
// Each line as "  {line}"; with a token, "  The token, shown once:" and
// "    {token}" after them.
Status show_block(std::ostream& out, const std::vector<std::string>& lines, const std::optional<std::string>& token);

// The error `read_answer` gives at the end of the input.
bool is_input_ended(const Error& e);

}  // namespace halvorix::daemon
