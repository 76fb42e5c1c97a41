/*
 * Each name's earlier state is kept at its first `set`, and the destructor writes it back,
 * unsetting names that had none.
 */
#pragma once
// Environment variables set for one test and put back after it.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace halvorix::cli::test {

class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first `set` saves, so a second one can't replace the original with the test's own
    // value.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace halvorix::cli::test
