#pragma once
// A tenant service on a fresh home for the event modules' tests: its store
// on disk, a forge of our own whose open changes, budget hold and pace the
// test sets, and helpers to register repos and wait for things to happen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "store/disk_store.hpp"
#include "testing/eventually.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::events_test {

// Every operation the event modules do not use says it is not here.
class ListingForge final : public testing::StubForge {
 public:
  std::mutex mu;
  std::vector<forge::ForgeChange> open;
  std::optional<std::string> list_error;
  bool held = false;
  double pace = 1.0;
  std::atomic<int> listings{0};

  void set_open(std::vector<forge::ForgeChange> changes) {
    std::lock_guard lock(mu);
    open = std::move(changes);
  }

  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override {
    ++listings;
    std::lock_guard lock(mu);
    if (list_error) return fail(*list_error);
    return open;
  }
  double pace_factor() override { return pace; }
  std::optional<forge::ForgeDuration> cooldown_left() override {
    if (held) return std::chrono::seconds(30);
    return std::nullopt;
  }
};

using testing::eventually;

inline forge::ForgeChange change_of(uint64_t number, std::string sha, std::string base = "main",
                                    std::vector<std::string> labels = {}, bool draft = false) {
  forge::ForgeChange c;
  c.number = number;
  c.head = "feature-" + std::to_string(number);
  c.head_sha = std::move(sha);
  c.base = std::move(base);
  c.labels = std::move(labels);
  c.draft = draft;
  return c;
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-events");
    ASSERT_FALSE(home.empty());
    disk = std::make_shared<store::DiskStore>(home / "data");
    forge = std::make_shared<ListingForge>();
    service = make_service();
    violations = bound::lock_violation_summary().count;
  }

  void TearDown() override {
    end_service(service);
    std::filesystem::remove_all(home);
    // Every lock the event modules took kept the level order.
    const auto after = bound::lock_violation_summary();
    EXPECT_EQ(after.count, violations) << after.latest.value_or("");
  }

  ServiceHandle make_service() {
    auto f = forge;
    auto s = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home, disk,
        [f](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          return ForgeConnection{f, {}};
        });
    events::attach_events(s);
    return s;
  }

  // Stops the service's threads and waits until they let go of it.
  static void end_service(ServiceHandle& s) {
    if (!s) return;
    events::stop_event_threads(*s);
    eventually([&] { return s.use_count() == 1; }, std::chrono::milliseconds(5000));
    s.reset();
  }

  seam::TenantStore ts() const { return seam::TenantStore{*seam::parse_tenant_id("acme"), disk}; }

  Repo add_repo(std::string_view name, const std::function<void(Repo&)>& edit = {}) {
    auto r = new_repo(name);
    EXPECT_TRUE(r.has_value());
    r->targets = {"main"};
    if (edit) edit(*r);
    EXPECT_TRUE(save_repo(ts(), *r, std::nullopt).has_value());
    auto found = find_repo(ts(), name);
    EXPECT_TRUE(found && *found);
    return **found;
  }

  std::filesystem::path home;
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<ListingForge> forge;
  ServiceHandle service;
  uint64_t violations = 0;
};

}  // namespace halvorix::daemon::events_test
