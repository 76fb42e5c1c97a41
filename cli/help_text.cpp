/*
 * Draws a command's help page and usage line as plain text from the options and subcommands CLI11
 * holds for it. Small helpers turn one option into its left column (a positional in brackets, or a
 * flag with its dashes) and its right column (help text and default), and section() lines the rows
 * up under a title. render_help puts the line of render_usage near the top, and both skip options
 * whose group is empty.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace halvorix::cli {

namespace detail_help {

bool is_hidden(const CLI::Option& o) { return o.get_group().empty(); }
// Both name and text must fit, so a flag such as --help-all with a text of its own stays among the
// ordinary options.
bool is_help_flag(const CLI::Option& o) {
  return o.get_name(false, true).find("--help") != std::string::npos &&
         o.get_description() == "Print help";
}
bool is_version_flag(const CLI::Option& o) {
  return o.get_name(false, true).find("--version") != std::string::npos;
}
bool takes_many(const CLI::Option& o) {
  return o.get_items_expected_max() > 1 || o.get_expected_max() > 1;
}

std::string positional_name(const CLI::Option& o) {
  std::string name = o.get_name();
  std::string shown = o.get_required() ? "<" + name + ">" : "[" + name + "]";
  if (takes_many(o)) shown += "...";
  return shown;
}

std::string option_name(const CLI::Option& o) {
  std::string out;
  auto snames = o.get_snames();
  auto lnames = o.get_lnames();
  // Four blanks stand in for a missing short name, as wide as "-h, ", so long names start in one
  // column: "-h, --help" over "    --json".
  out += snames.empty() ? "    " : "-" + snames.front() + (lnames.empty() ? "  " : ", ");
  if (!lnames.empty()) out += "--" + lnames.front();
  // A flag takes no value, so its maximum is 0 and no value name follows.
  if (o.get_items_expected_max() > 0) out += " <" + o.get_type_name() + ">";
  return out;
}

std::string described(const CLI::Option& o) {
  std::string text = o.get_description();
  const std::string& def = o.get_default_str();
  if (!def.empty()) text += (text.empty() ? "" : " ") + fmt::format("[default: {}]", def);
  return text;
}

void section(std::string& out, const char* title,
             const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  // The widest name sets the column for the whole section: with "ci" and "site" the width is 4,
  // and "ci" gets two blanks of padding before the two that part the columns.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [name, text] : rows) {
    if (text.empty()) {
      out += fmt::format("  {}\n", name);
    } else {
      out += fmt::format("  {:<{}}  {}\n", name, width, text);
    }
  }
}

}  // namespace detail_help

std::string render_usage(const CLI::App& app, const HelpFacts& facts) {
  using namespace detail_help;
  std::string out = facts.path;
  bool any_option = false;
  std::vector<std::string> positionals;
  for (const CLI::Option* o : app.get_options()) {
    if (is_hidden(*o)) continue;
    if (o->get_positional()) {
      positionals.push_back(positional_name(*o));
    } else {
      any_option = true;
    }
  }
  if (any_option) out += " [OPTIONS]";
  for (const auto& p : positionals) out += " " + p;
  // The empty filter asks CLI11 for all declared subcommands; the call without an argument gives
  // just those met in the parse.
  if (!app.get_subcommands({}).empty()) {
    out += facts.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  if (facts.trailing_name) out += fmt::format(" [-- <{}>...]", *facts.trailing_name);
  return out;
}

std::string render_help(const CLI::App& app, const HelpFacts& facts) {
  using namespace detail_help;
  std::string out;
  if (!app.get_description().empty()) out += app.get_description() + "\n\n";
  out += "Usage: " + render_usage(app, facts) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    commands.emplace_back(sub->get_name(), sub->get_description());
  }
  // The help row is added by hand, and not when there are no visible commands, so that section()
  // then drops the title too.
  if (!commands.empty()) {
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  }
  section(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> arguments;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::pair<std::string, std::string>> last;
  for (const CLI::Option* o : app.get_options()) {
    if (is_hidden(*o)) continue;
    if (o->get_positional()) {
      arguments.emplace_back(positional_name(*o), described(*o));
    } else if (is_help_flag(*o) || is_version_flag(*o)) {
      last.emplace_back(option_name(*o), described(*o));
    } else {
      options.emplace_back(option_name(*o), described(*o));
    }
  }
  if (facts.trailing_name) {
    arguments.emplace_back(fmt::format("[{}]...", *facts.trailing_name), facts.trailing_help);
  }
  // Help, then version, close the options as every page shows them.
  std::sort(last.begin(), last.end(), [](const auto& a, const auto& b) {
    return a.first.find("--help") != std::string::npos && b.first.find("--help") == std::string::npos;
  });
  options.insert(options.end(), last.begin(), last.end());
  section(out, "Arguments", arguments);
  section(out, "Options", options);
  return out;
}

}  // namespace halvorix::cli
