#pragma once
// A local machine backend, a store and a repo for the build-cache tests, and
// fresh checkouts of the repo in new slots of the backend.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "exec/build_cache.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::cache_fixture {

struct CacheMachine {
  explicit CacheMachine(std::string_view temp_prefix) : dir{std::string(temp_prefix)} {}

  testing::TempDir dir;
  testing::GitRepo repo = testing::GitRepo::init();
  std::string name = fixtures::unique_name("here");
  config::Backend entry = fixtures::local_entry(dir.path() / "work");
  MachineBackend machine{name, entry};
  seam::TenantStore store{seam::tenant_id_from_string("acme").value(),
                          std::make_shared<store::DiskStore>(dir.path() / "store")};

  std::filesystem::path work() const { return dir.path() / "work"; }

  struct Checkout {
    RunRequest place;
    CacheBackend backend;
    std::filesystem::path path() const { return place.dir; }
  };
  // A fresh clone of the repo in a new slot of the backend.
  Checkout checkout(std::string_view job) {
    auto lease = machine.acquire("acme", job);
    EXPECT_TRUE(lease) << (lease ? "" : lease.error().to_string());
    RunRequest place;
    place.name = lease->id;
    place.tenant = "acme";
    place.dir = lease->dir;
    std::filesystem::create_directories(place.dir);
    EXPECT_TRUE(testing::run_git_in(place.dir, {"clone", "-q", repo.dir().string(), "."}).ok());
    return Checkout{place, cache_backend_on(machine, place, seam::new_cancel())};
  }
};

}  // namespace halvorix::exec::cache_fixture
