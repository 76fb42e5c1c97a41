#pragma once
// A fresh temporary folder for the boot tests, removed at the end, with small
// file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_home.hpp"

namespace halvorix::daemon::boot_fixture {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-boot");
    ASSERT_FALSE(dir.empty());
  }
  // A containment or heal thread of the test may still be finishing a write
  // under the folder: try again for a moment rather than throw.
  void TearDown() override {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!ec) return;
      ::usleep(10000);
    }
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::filesystem::path dir;
};

}  // namespace halvorix::daemon::boot_fixture
