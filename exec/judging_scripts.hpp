#pragma once
// Small builders the judging of a move uses around the scripts it runs on a
// backend: running one command and getting back exactly what it printed,
// making a script reset the work tree first, and merging further shallow
// boundaries into a work dir's shallow list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// The command's standard output between two markers of this capture, so
// whatever the job wrapper prints around it is left out.
Result<std::string> capture_on_backend(ComputeBackend& backend, const RunRequest& place, std::string_view command,
                                       uint64_t limit_secs);
// The markers' token: "{pid}.{secs}.{seq}".
std::string capture_token();
// The answer between the markers of `token` in a run's output; none when
// either is missing or they are out of order.
std::optional<std::string> captured_between(std::string_view output, std::string_view token);

std::string reset_prefix(std::string_view script);
std::string shallow_lines(bool unshallow, const std::vector<std::string>& commits);

}  // namespace halvorix::exec
