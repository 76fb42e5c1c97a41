#pragma once
// The halvorix executable: parses the command line, runs one handler and
// gives the process's exit code.

#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/outcome.hpp"

namespace halvorix::cli {

// Keeps the global `--ca` for the whole process, then runs the arm of the
// parsed command. A few arms end the process themselves.
Outcome cli_run(const Cli& cli);

// The exit code of one run of the program: the parser's own status for help,
// version and usage errors, else the outcome's (0 true, 1 false, a failure by
// its status). `args` are the arguments without the program name.
int cli_main(const std::vector<std::string>& args);

int run_main(int argc, char** argv);

}  // namespace halvorix::cli
