#pragma once
// A tenant service object on a fresh home, made without its start-up: the
// data store on disk and nothing else running. For tests of the service's
// tables and steps that need no loop, events or forge clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"
#include "testing/git_repo.hpp"
#include "seam/tenant_id.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::plain_service_test {

// A store that passes every call on, counts the writes and the listings
// under a prefix, and can be told to refuse writes.
class CountingStore final : public seam::Store {
 public:
  explicit CountingStore(std::shared_ptr<seam::Store> inner) : inner_(std::move(inner)) {}
  std::atomic<int> writes{0};
  std::atomic<bool> refuse_writes{false};
  std::atomic<bool> refuse_appends{false};

  Result<std::optional<seam::Bytes>> read(std::string_view key) override { return inner_->read(key); }
  Status write(std::string_view key, std::string_view bytes) override {
    if (refuse_writes) return fail("the disk is full");
    ++writes;
    return inner_->write(key, bytes);
  }
  Status append(std::string_view key, std::string_view line) override {
    if (refuse_appends) return fail("the disk is full");
    return inner_->append(key, line);
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    {
      std::lock_guard lock(listed_mu_);
      listed_.emplace_back(prefix);
    }
    return inner_->list(prefix);
  }
  // How many listings asked for a prefix containing `part`.
  int listings_of(std::string_view part) {
    std::lock_guard lock(listed_mu_);
    return int(std::count_if(listed_.begin(), listed_.end(), [&](const std::string& p) { return p.contains(part); }));
  }
  Status remove(std::string_view key) override { return inner_->remove(key); }
  Result<bool> exists(std::string_view key) override { return inner_->exists(key); }

 private:
  std::shared_ptr<seam::Store> inner_;
  std::mutex listed_mu_;
  std::vector<std::string> listed_;
};

class PlainServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-plain");
    ASSERT_FALSE(home.empty());
    store = std::make_shared<CountingStore>(std::make_shared<store::DiskStore>(home / "data"));
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
    host_steals(0);
    host_loaded(0.5);
  }
  // This machine's load as a check that measures time sees it: a one-minute
  // load of `load1` on 4 CPUs, with memory to spare.
  void host_loaded(double load1) {
    *service->host_load.lock() = [load1]() -> std::optional<exec::MachineLoadSample> {
      exec::MachineLoadSample s;
      s.load1 = load1;
      s.cpus = 4;
      s.mem_total = 16'000'000'000;
      s.mem_available = 8'000'000'000;
      return s;
    };
  }
  // This machine's processor samples as the judging reads them, never the
  // machine's own: each read is 1000 ticks on from the last on 4 CPUs, half
  // of them busy and `stolen` of them taken by the hypervisor.
  void host_steals(uint64_t stolen) {
    auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
    *service->host_cpu.lock() = [ticks, stolen]() -> std::optional<exec::HostCpuSample> {
      const uint64_t n = ticks->fetch_add(1) + 1;
      return exec::HostCpuSample{n * 1000, n * (500 - std::min<uint64_t>(stolen, 500)), n * stolen, 4};
    };
  }
  void TearDown() override {
    service.reset();
    std::filesystem::remove_all(home);
  }

  seam::TenantStore ts() const { return seam::TenantStore{*seam::parse_tenant_id("acme"), store}; }
  // The install's own backends file, whose backends tenant acme's checks
  // run on as Halvorix compute ("halvorix-1", ... in name order): the
  // machines of this one, which a tenant's own file cannot name.
  void install_backends(std::string_view text) const {
    std::ofstream(home / "backends.yaml", std::ios::trunc) << text;
  }
  std::string read_key(std::string_view key) const {
    auto bytes = seam::store_read(ts(), key);
    return bytes && *bytes ? **bytes : std::string();
  }
  bool has_key(std::string_view key) const {
    auto bytes = seam::store_read(ts(), key);
    return bytes && bytes->has_value();
  }
  void write_key(std::string_view key, std::string_view bytes) const {
    ASSERT_TRUE(seam::store_write(ts(), key, bytes).has_value());
  }
  // The repo's mirror as a fetch leaves it, its main `n` commits long; main's
  // commits, oldest first.
  std::vector<std::string> mirror_with_main(const std::string& repo, int n) const {
    testing::GitRepo work = testing::GitRepo::init();
    std::vector<std::string> commits;
    for (int i = 1; i <= n; ++i) commits.push_back(work.commit_files({{"README", std::to_string(i) + "\n"}}, "main"));
    const std::filesystem::path mirror = repo_mirror_path(*service, repo);
    std::filesystem::create_directories(mirror);
    testing::run_git_in(mirror, {"init", "-q", "--bare"});
    work.git({"push", "-q", "-f", mirror.string(), "+refs/heads/main:refs/heads/main"});
    return commits;
  }

  std::filesystem::path home;
  std::shared_ptr<CountingStore> store;
  std::shared_ptr<TenantService> service;
};

}  // namespace halvorix::daemon::plain_service_test
