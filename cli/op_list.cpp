#include "cli/op_list.hpp"

#include <fmt/core.h>

namespace halvorix::cli {

std::string op_list_text(std::span<const daemon::OpSpec> ops) {
  std::string out;
  for (const daemon::OpSpec& op : ops) {
    if (!daemon::op_wired(op)) continue;
    std::string_view first = op.help.substr(0, op.help.find('\n'));
    if (first.size() != op.help.size() && first.ends_with('\r')) first.remove_suffix(1);
    out += fmt::format("{:20} {}\n", op.name, first);
  }
  return out;
}

}  // namespace halvorix::cli
