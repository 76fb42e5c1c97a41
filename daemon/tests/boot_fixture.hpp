#pragma once
// A fresh temporary folder for the boot tests, removed at the end, with small
// file helpers, and a home opened with its tenants as a test holds it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::boot_fixture {

// Opens the home at `at` with `tenants` added into `out` (a Home, or a shared
// or unique pointer to one); a fatal failure of the test when it cannot.
// Call it under ASSERT_NO_FATAL_FAILURE where the test goes on after it.
template <class Held>
void open_home_into(Held& out, const std::filesystem::path& at, std::initializer_list<std::string_view> tenants = {}) {
  auto opened = open_home_store(at);
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (std::string_view tenant : tenants) ASSERT_TRUE(add_tenant(*opened, tenant)) << tenant;
  if constexpr (std::is_same_v<Held, Home>)
    out = std::move(*opened);
  else if constexpr (std::is_same_v<Held, std::shared_ptr<Home>>)
    out = std::make_shared<Home>(std::move(*opened));
  else
    out = std::make_unique<Home>(std::move(*opened));
}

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
