#include "exec/list_builders.hpp"

#include "base/utf8.hpp"

namespace halvorix::exec {

std::vector<std::string> missing_outputs(const std::vector<std::string_view>& lines) {
  constexpr std::string_view mark = "halvorix-missing-output ";
  std::vector<std::string> out;
  for (std::string_view line : lines)
    if (line.starts_with(mark)) out.emplace_back(base::trim_unicode_space(line.substr(mark.size())));
  return out;
}

std::vector<std::string_view> reached_names(const std::vector<std::string>& lines) {
  constexpr std::string_view mark = "reaches ";
  std::vector<std::string_view> out;
  for (const std::string& line : lines)
    if (line.starts_with(mark)) out.push_back(std::string_view(line).substr(mark.size()));
  return out;
}

}  // namespace halvorix::exec
