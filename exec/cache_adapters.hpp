#pragma once
// What the job script and the room lists need of the build-cache adapters
// (the cargo adapter is the only one): their names, the variables that tell
// a tool how many processors a job has, and the script pieces placed after
// the job's work-directory line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::exec {

// The adapters' names; a machine keeps their local roots under its work
// directory as ".cache/build/{name}/{user}".
std::vector<std::string_view> cache_adapter_names();

// Every adapter's (name, value) pairs for a job of `cpus` processors, in
// adapter order ("CARGO_BUILD_JOBS" and "NEXTEST_TEST_THREADS" for cargo).
std::vector<std::pair<std::string, std::string>> cache_lane_env(uint32_t cpus);

// The adapters' script pieces, joined.
std::string cache_script_pieces();

}  // namespace halvorix::exec
