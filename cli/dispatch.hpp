#pragma once
// The arms of the command line: one handler per command path ("ci",
// "site build", "cloud access setup"), looked up after the parse. A command
// whose handler needs parts this build does not have yet answers with a
// failure saying so, never with a success.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/outcome.hpp"

namespace halvorix::cli {

using Handler = std::function<Outcome(const Cli&)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

// Every command path of the tree with its handler.
HandlerTable default_handlers();

// The paths of the table that have no handler yet, in byte order (the
// command-line rows of "not in this build", unbuilt.hpp).
std::vector<std::string> unhandled_paths(const HandlerTable& table);

// The failure of a command this build cannot carry out.
Error not_available(std::string_view path);

// Runs the handler of the parsed command's path.
Outcome dispatch(const Cli& cli, const HandlerTable& table);

// The arms built so far.
// `ci` without `--no-pr` (the agent arms' `ci` hands it here).
Outcome ci_arm(const Cli& cli);
// `ci --from <branch>` without `--no-pr`: judged in this process.
Outcome ci_from_arm(const cmd::Ci& ci);
Outcome facts_import_arm(const Cli& cli);
Outcome daemon_arm(const Cli& cli);

}  // namespace halvorix::cli
