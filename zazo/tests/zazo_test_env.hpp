#pragma once
// Helpers shared by the zazo tests: environment variables set for one scope,
// and a deadlines file loaded for one scope.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bound/deadlines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::zazo_test {

using ScopedEnv = halvorix::testing::ScopedEnv;

// Loads a deadlines file with the given `git` seconds for the scope.
class ScopedGitDeadline {
 public:
  explicit ScopedGitDeadline(uint64_t secs) {
    std::ofstream(home_.path() / "deadlines.yaml") << "git: " << secs << "\n";
    loaded_ = bound::load_deadlines_file(home_.path()).has_value();
  }
  ~ScopedGitDeadline() { bound::forget_loaded_deadlines(); }
  bool loaded() const { return loaded_; }

 private:
  testing::GitTempDir home_;
  bool loaded_ = false;
};

}  // namespace halvorix::zazo_test
