#pragma once
// The runner service's log of a job holds, beside the check's own output,
// the lines its shell wrapper writes. While a job is followed its log is
// copied into the job's output through this filter, which leaves those
// lines out. Called by the runner-service run.

#include <string>
#include <string_view>

namespace halvorix::exec {

// What begins each line the service's shell wrapper writes.
inline constexpr std::string_view kWrapperLinePrefix = "[brindlow-bash-wrapper]";

// Appends every line of `text` (split after each "\n"; a last stretch without
// one is a line too) to `out`, unchanged and in order, except the wrapper's.
void copy_without_wrapper_lines(std::string_view text, std::string& out);

}  // namespace halvorix::exec
