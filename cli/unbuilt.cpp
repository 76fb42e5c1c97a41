/*
 * Filters a fixed table of commands and options against the daemon's operation table, so a row
 * leaves the result as soon as op_answers accepts its op.
 */
#include "cli/unbuilt.hpp"

#include <fmt/core.h>

#include "daemon/api/op_table.hpp"

namespace halvorix::cli {

namespace detail_unbuilt {

constexpr UnbuiltCommand kRows[] = {
    {"ci", "--no-pr", "run"},
    {"init", "--backup", "backup_set"},
};

}  // namespace detail_unbuilt

std::span<const UnbuiltCommand> unbuilt_command_rows() { return detail_unbuilt::kRows; }

std::vector<UnbuiltCommand> unbuilt_commands() {
  std::vector<UnbuiltCommand> out;
  // A row with an empty op skips the lookup and is kept unconditionally.
  for (const UnbuiltCommand& row : unbuilt_command_rows())
    if (row.op.empty() || !daemon::op_answers(row.op)) out.push_back(row);
  return out;
}

std::string unbuilt_words(const UnbuiltCommand& row) {
  return row.option.empty() ? fmt::format("halvorix {}", row.path) : fmt::format("halvorix {} {}", row.path, row.option);
}

}  // namespace halvorix::cli
