#pragma once
// Help pages and usage lines of the command tree, drawn from the parser's own
// declarations (names, value names, help texts, defaults, hidden marks).

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace halvorix::cli {

// What a help page needs beyond the parser's declarations.
struct HelpFacts {
  // "halvorix", "halvorix site build".
  std::string path;
  // The words after `--` (`-- <COMMAND>...`), which the parser never sees.
  std::optional<std::string> trailing_name;
  std::string trailing_help;
  // A command that holds subcommands: whether one must be given.
  bool subcommand_required = true;
};

std::string render_help(const CLI::App& app, const HelpFacts& facts);
std::string render_usage(const CLI::App& app, const HelpFacts& facts);

}  // namespace halvorix::cli
