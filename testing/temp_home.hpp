#pragma once
// Fresh temporary folders for tests, under $TMPDIR (else /tmp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::testing {

// The folder temporary folders go under.
inline std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// Makes a new empty folder `<prefix>-XXXXXX` under the temporary root; an
// empty path (and a failed test) when it cannot. The caller removes it.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return {};
  }
  return std::filesystem::path(buf.data());
}

// A fresh empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() : TempDir("halvorix-test") {}
  explicit TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halvorix::testing
