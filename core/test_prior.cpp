/*
 * Words a test's earlier runs for a reader; zero runs is tested first, so "passed 0/0" never comes
 * out.
 */
#include "core/test_prior.hpp"

#include <fmt/core.h>

namespace halvorix::core {

std::string describe_prior_runs(const Prior& prior) {
  if (prior.runs == 0) return "no earlier runs";
  if (prior.fails > 0) return fmt::format("failed {} of {} before", prior.fails, prior.runs);
  return fmt::format("passed {}/{} before; first failure here", prior.runs, prior.runs);
}

}  // namespace halvorix::core
