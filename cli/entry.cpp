#include "cli/entry.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/answer_text.hpp"
#include "cli/command_tree.hpp"
#include "cli/dispatch.hpp"
#include "cli/home.hpp"
#include "daemon/boot/threads.hpp"

namespace halvorix::cli {

Outcome cli_run(const Cli& cli) {
  if (cli.ca) set_ca_option(*cli.ca);
  set_json_output(cli.json);
  return dispatch(cli, default_handlers());
}

int cli_main(const std::vector<std::string>& args) {
  ParseResult parsed = parse_command_line(args);
  if (const auto* end = std::get_if<ParseEnd>(&parsed)) {
    std::fputs(end->out.c_str(), stdout);
    std::fputs(end->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return end->status;
  }
  Outcome outcome = cli_run(std::get<Cli>(parsed));
  std::fflush(stdout);
  return exit_code_of(outcome, stderr);
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = cli_main(args);
  // Work a command started in this process on a thread of its own (a webhook
  // sweep after a repo was added, say) ends before the libraries it uses are
  // torn down; one that does not end in time is left with the process.
  if (!daemon::wait_for_errands(std::chrono::seconds(20))) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace halvorix::cli
