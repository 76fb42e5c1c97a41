#pragma once
// Helpers shared by the zazo tests: environment variables set for one scope,
// and a deadlines file loaded for one scope.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bound/deadlines.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::zazo_test {

// Sets (or unsets, with none) an environment variable until the end of the
// scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
