/*
 * Gives each test its own folder and tenant store, with raw file access that uses the store's own
 * key-to-path mapping, so both sides meet at the same files.
 */
#pragma once
// A tenant's store on a DiskStore in a fresh temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/disk_store.hpp"

namespace halvorix::store::testing_fixture {

class TenantStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hx-store-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    disk = std::make_shared<DiskStore>(dir);
    ts = seam::TenantStore{*seam::parse_tenant_id("acme"), disk};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The raw file of a tenant key.
  std::filesystem::path file(std::string_view key) { return disk->path_of(seam::tenant_key(ts.tenant, key)); }
  void put(std::string_view key, std::string_view bytes) {
    std::filesystem::create_directories(file(key).parent_path());
    std::ofstream(file(key), std::ios::binary) << bytes;
  }
  // A missing file reads as empty text; use has to tell the two apart.
  std::string get(std::string_view key) {
    std::ifstream in(file(key), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(std::string_view key) { return std::filesystem::exists(file(key)); }

  std::filesystem::path dir;
  std::shared_ptr<DiskStore> disk;
  // Has no backing store until SetUp replaces it.
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), nullptr};
};

}  // namespace halvorix::store::testing_fixture
