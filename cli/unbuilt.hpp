#pragma once
// What of the command line this build does not do yet, kept once: commands
// with no handler, and options whose work is an operation the daemon does not
// answer yet (it answers them 501, and the command exits 2). Their help says
// so, and the README's "What it does not do" lists them; a row goes once its
// command has a handler, and an option's row is in force only while its op
// is not answered.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::cli {

struct UnbuiltCommand {
  std::string_view path;    // the command's words: "restore", "site build"
  std::string_view option;  // one option of it, or "" for the whole command
  std::string_view op;      // the operation the option's work is; "" for a command with no handler
};

// Every row, in the help listing's order.
std::span<const UnbuiltCommand> unbuilt_command_rows();
// The rows in force: each command with no handler, and each option whose op
// this build does not answer.
std::vector<UnbuiltCommand> unbuilt_commands();
// As a text names it: "halvorix restore", "halvorix init --backup".
std::string unbuilt_words(const UnbuiltCommand& row);

}  // namespace halvorix::cli
