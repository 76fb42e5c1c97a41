#pragma once
// `halvorix setup --here`: the first-run setup on the host's own console.
// Claims an unclaimed install, then asks each open step's questions and
// hands the answers to the setup's choices (setup_choices.hpp), until every
// step is done or skipped. It keeps nothing of its own: a run that stops
// resumes at the first open step.
// Calls the install record, the setup steps and the choices; called by the
// command line.

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

struct Home;
struct SetupContext;

// Where the dialogue reads and writes; every read flushes the output first.
struct Console {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  bool is_terminal = false;
};

// "{question} [{default}]: " (or "{question}: "), one line read and
// trimmed, the default when that leaves nothing; "the input ended" when no
// byte came.
Result<std::string> ask_line(const Console& console, std::string_view question, std::string_view fallback);
// "{question} (y/N)" or "(Y/n)": an answer led by y or Y is yes, another
// answer no, none the default.
Result<bool> ask_yes_no(const Console& console, std::string_view question, bool fallback);

Status run_console_setup(const Home& home, const Console& console);
// The same with the choices' context given (tests).
Status run_console_setup_with(const Home& home, const SetupContext& ctx, const Console& console);

}  // namespace halvorix::daemon
