/*
 * Puts questions to a person over a pair of streams and reads the replies. `confirm` builds on
 * `ask`, which writes the question, makes sure it went out, then takes one line through
 * `read_answer`. A failed write stops the exchange before anything is read.
 */
#include "daemon/boot/terminal_prompts.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

namespace detail_terminal_prompts {

constexpr std::string_view kInputEnded = "the input ended";

// A buffered stream may report a failure only once it is flushed, and a question without a newline
// could otherwise stay unseen while the read waits.
Status written(std::ostream& out) {
  out.flush();
  if (!out) return fail("writing the question");
  return ok();
}

}  // namespace detail_terminal_prompts

Status say(std::ostream& out, std::string_view text) {
  out << text << '\n';
  return detail_terminal_prompts::written(out);
}

Result<std::string> read_answer(std::istream& in) {
  std::string line;
  // A last line without a newline still counts as an answer; a blank line is an empty answer, not
  // the end.
  if (!std::getline(in, line)) {
    if (in.bad()) return fail("reading the answer");
    if (line.empty()) return fail(std::string(detail_terminal_prompts::kInputEnded));
  }
  return std::string(base::trim_unicode_space(line));
}

Result<std::string> ask(std::ostream& out, std::istream& in, std::string_view question, std::string_view fallback) {
  if (fallback.empty()) out << question << ": ";
  else out << question << " [" << fallback << "]: ";
  HX_TRY(detail_terminal_prompts::written(out));
  HX_ASSIGN(std::string answer, read_answer(in));
  if (answer.empty()) return std::string(fallback);
  return answer;
}

Result<bool> confirm(std::ostream& out, std::istream& in, std::string_view question, bool default_yes) {
  HX_ASSIGN(std::string answer, ask(out, in, fmt::format("{} ({})", question, default_yes ? "Y/n" : "y/N"), ""));
  answer = base::ascii_lower(answer);
  if (answer.empty()) return default_yes;
  return answer.starts_with('y');
}

Status show_block(std::ostream& out, const std::vector<std::string>& lines, const std::optional<std::string>& token) {
  for (const std::string& line : lines) out << "  " << line << '\n';
  if (token) out << "  The token, shown once:\n" << "    " << *token << '\n';
  return detail_terminal_prompts::written(out);
}

// Matches the whole message, so an error with text added around it does not count.
bool is_input_ended(const Error& e) { return e.message() == detail_terminal_prompts::kInputEnded; }

}  // namespace halvorix::daemon
