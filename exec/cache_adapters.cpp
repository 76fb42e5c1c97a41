#include "exec/cache_adapters.hpp"

#include <fmt/core.h>

namespace halvorix::exec {

std::vector<std::string_view> cache_adapter_names() { return {"cargo"}; }

std::vector<std::pair<std::string, std::string>> cache_lane_env(uint32_t cpus) {
  const std::string n = fmt::format("{}", cpus);
  return {{"CARGO_BUILD_JOBS", n}, {"NEXTEST_TEST_THREADS", n}};
}

std::string cache_script_pieces() { return {}; }

}  // namespace halvorix::exec
