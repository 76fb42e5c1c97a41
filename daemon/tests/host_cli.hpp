#pragma once
// `halvorix <args>` run by a test on a daemon's host, as its operator types
// it: the home's daemon reached without a URL or a token.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bound/child_process.hpp"

#include "daemon/tests/halvorix_bin.hpp"

namespace halvorix::daemon::testing_cli {

inline bound::Finished host_cli(const std::filesystem::path& home, const std::vector<std::string>& args) {
  bound::Command c(HALVORIX_BIN, args);
  c.env = {{"HALVORIX_HOME", home.string()}, {"HALVORIX_URL", std::nullopt}, {"HALVORIX_TOKEN", std::nullopt}};
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(60));
  EXPECT_TRUE(done) << done.error().to_string();
  return done ? *done : bound::Finished{};
}

}  // namespace halvorix::daemon::testing_cli
