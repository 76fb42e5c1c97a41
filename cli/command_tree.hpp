#pragma once
// Parsing the process's arguments against the command tree.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"

namespace halvorix::cli {

// The parser's own answer that ends the process before any handler runs:
// help and version (status 0, on standard output), a usage error or a bare
// command that needs a subcommand (status 2, on standard error).
struct ParseEnd {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Cli, ParseEnd>;

// `args` are the process's arguments without the program name.
ParseResult parse_command_line(const std::vector<std::string>& args);

// Whether `update` names a subcommand: exactly `now`, `mode`, `check` or
// `status`. Without one the parsed `update` carries none (read as `status`).
bool update_has_subcommand(std::string_view name);

// The text of `halvorix --version`, without the newline.
std::string version_line();

// Whole numbers of the command line: decimal digits with an optional leading
// `+`; an empty text, a lone sign, any other character or a value beyond
// 64 bits is refused with a message.
bool parse_whole_number(const std::string& text, std::uint64_t& out, std::string& why);

}  // namespace halvorix::cli
