#pragma once
// What rented runners report of themselves: the "halvorix-observed " lines
// their job's tool probe prints, taken out of the output and kept per
// backend as the latest observations, with the time they were made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

struct RunnerObservation {
  uint64_t at = 0;
  std::map<std::string, bool> tools;
  std::map<std::string, std::string> facts;
};

// The output without its observation lines; the backend's record replaced
// when any tool or fact was read.
std::string strip_observations(std::string_view backend, std::string_view output, uint64_t now);
std::optional<RunnerObservation> runner_observation(std::string_view backend);

// The probe the job script runs after the check: the observation script of
// the capabilities checks on fresh machines are wanting.
std::string tool_probe_text();

}  // namespace halvorix::exec
