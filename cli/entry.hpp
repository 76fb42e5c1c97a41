#pragma once

namespace halvorix::cli {

// The halvorix executable: parses the command line, runs one handler and
// gives the process's exit code.
int run_main(int argc, char** argv);

}  // namespace halvorix::cli
