/*
 * Judges each line only by how it starts within the text given and keeps nothing between calls, so
 * callers should pass whole lines.
 */
#include "exec/remote/runner_log_filter.hpp"

namespace halvorix::exec {

void copy_without_wrapper_lines(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with(kWrapperLinePrefix)) out.append(line);
    text.remove_prefix(end);
  }
}

}  // namespace halvorix::exec
