#pragma once
// A data store on a fresh temporary folder, with a tenant's view of it and a
// look at the raw files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::test_fixture {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-daemon");
    ASSERT_FALSE(dir.empty());
    disk = std::make_shared<store::DiskStore>(dir);
    ts = seam::TenantStore{*seam::parse_tenant_id("acme"), disk};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The raw file of a tenant key.
  std::filesystem::path file(std::string_view key) { return disk->path_of(seam::tenant_key(ts.tenant, key)); }
  void put(std::string_view key, std::string_view bytes) {
    std::filesystem::create_directories(file(key).parent_path());
    std::ofstream(file(key), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string get(std::string_view key) {
    std::ifstream in(file(key), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(std::string_view key) { return std::filesystem::exists(file(key)); }

  std::filesystem::path dir;
  std::shared_ptr<store::DiskStore> disk;
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), nullptr};
};

}  // namespace halvorix::daemon::test_fixture
