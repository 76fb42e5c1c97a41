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

namespace halvorix::daemon::events_test {

// Every operation the event modules do not use says it is not here.
class ListingForge final : public forge::Forge {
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

  forge::ForgeInfo describe() const override { return {"github", "pull request", 5000}; }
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

#define HX_NOT_HERE(name) fail(forge::not_available("fake", name))
  Result<std::vector<forge::ForgeChange>> open_changes_with_statuses(std::string_view) override {
    return HX_NOT_HERE("open_changes_with_statuses");
  }
  Result<forge::ForgeChange> open_change(std::string_view, std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {
    return HX_NOT_HERE("open_change");
  }
  Status set_status(std::string_view, std::string_view, forge::StatusState, std::string_view,
                    const std::optional<std::string>&) override {
    return HX_NOT_HERE("set_status");
  }
  Result<bool> approvals(std::string_view, uint64_t) override { return HX_NOT_HERE("approvals"); }
  Status merge_change(std::string_view, const forge::ForgeChange&, std::string_view,
                      std::optional<forge::MergeMethod>) override {
    return HX_NOT_HERE("merge_change");
  }
  Status comment(std::string_view, uint64_t, std::string_view) override { return HX_NOT_HERE("comment"); }
  Status set_label(std::string_view, uint64_t, std::string_view, bool) override { return HX_NOT_HERE("set_label"); }
  Result<bool> close_change(std::string_view, uint64_t, std::string_view) override {
    return HX_NOT_HERE("close_change");
  }
  Result<std::optional<std::string>> branch_tip(std::string_view, std::string_view) override {
    return HX_NOT_HERE("branch_tip");
  }
  Result<std::optional<std::string>> read_file(std::string_view, std::string_view, std::string_view) override {
    return HX_NOT_HERE("read_file");
  }
  Result<std::string> write_file(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view) override {
    return HX_NOT_HERE("write_file");
  }
  Result<std::optional<std::string>> update_branch(std::string_view, std::string_view, std::string_view) override {
    return HX_NOT_HERE("update_branch");
  }
  Status edit_change(std::string_view, uint64_t, std::string_view) override { return HX_NOT_HERE("edit_change"); }
  Result<forge::BranchRules> branch_rules(std::string_view, std::string_view) override {
    return HX_NOT_HERE("branch_rules");
  }
  std::optional<forge::BranchRules> rules_text(std::string_view) const override { return std::nullopt; }
  Result<std::vector<forge::MergeMethod>> merge_methods(std::string_view) override {
    return HX_NOT_HERE("merge_methods");
  }
  std::string clone_url(std::string_view) const override { return {}; }
  Result<std::optional<forge::ForgeEvent>> parse_webhook(const forge::DeliveryHeaders&, std::string_view,
                                                         std::string_view) override {
    return HX_NOT_HERE("parse_webhook");
  }
  Result<std::string> me() override { return HX_NOT_HERE("me"); }
  Result<std::optional<uint64_t>> user(std::string_view) override { return HX_NOT_HERE("user"); }
  std::optional<std::pair<std::string, std::string>> delivery_headers(const forge::DeliveryHeaders&) const override {
    return std::nullopt;
  }
  std::vector<std::string> hook_events() const override { return {}; }
  Result<std::vector<forge::ForgeHook>> list_hooks(std::string_view) override { return HX_NOT_HERE("list_hooks"); }
  Result<std::optional<forge::RepoPermissions>> permissions(std::string_view) override {
    return HX_NOT_HERE("permissions");
  }
  Result<std::string> put_hook(std::string_view, const std::optional<std::string>&, std::string_view,
                               std::string_view) override {
    return HX_NOT_HERE("put_hook");
  }
  Status delete_hook(std::string_view, std::string_view) override { return HX_NOT_HERE("delete_hook"); }
  Result<std::optional<forge::ForgeChange>> find_closed_change(std::string_view, std::string_view) override {
    return HX_NOT_HERE("find_closed_change");
  }
  Result<std::vector<forge::OpenIssue>> open_issues(std::string_view, const std::optional<std::string>&) override {
    return HX_NOT_HERE("open_issues");
  }
  Result<std::vector<forge::IssueComment>> issue_comments(std::string_view, uint64_t) override {
    return HX_NOT_HERE("issue_comments");
  }
  Result<bool> close_issue(std::string_view, uint64_t, std::string_view) override {
    return HX_NOT_HERE("close_issue");
  }
  Result<std::vector<forge::ForgeReview>> reviews(std::string_view, uint64_t) override {
    return HX_NOT_HERE("reviews");
  }
  Result<std::optional<forge::StatusState>> combined_status(std::string_view, std::string_view) override {
    return HX_NOT_HERE("combined_status");
  }
  Result<std::vector<forge::ForgeChange>> merged_changes(std::string_view, std::string_view, uint64_t) override {
    return HX_NOT_HERE("merged_changes");
  }
  Result<std::vector<forge::CheckResult>> check_states(std::string_view, std::string_view) override {
    return HX_NOT_HERE("check_states");
  }
  Result<std::optional<forge::HistoryPage>> history(std::string_view, const forge::HistoryAsk&) override {
    return HX_NOT_HERE("history");
  }
  Result<std::vector<forge::ForgeRelease>> list_releases(std::string_view) override {
    return HX_NOT_HERE("list_releases");
  }
  Result<forge::ForgeRelease> create_release(std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
    return HX_NOT_HERE("create_release");
  }
  Status upload_asset(std::string_view, const forge::ForgeRelease&, std::string_view, std::string_view) override {
    return HX_NOT_HERE("upload_asset");
  }
  Status edit_release(std::string_view, const forge::ForgeRelease&) override { return HX_NOT_HERE("edit_release"); }
  Result<std::string> download_asset(std::string_view, const forge::ReleaseAsset&) override {
    return HX_NOT_HERE("download_asset");
  }
#undef HX_NOT_HERE
};

// Waits up to `limit` for `cond`; true when it came true.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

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
    char tmpl[] = "/tmp/hx-events-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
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
