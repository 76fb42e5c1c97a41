#pragma once
// A tenant service on a fresh home for the service's tests: the data store on
// disk, repos registered in the registry whose remotes are bare git
// repositories reached over file://, and a forge of our own that names those
// remotes as clone URLs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::service_test {

// Clone URLs from a table; every operation the service does not use says it
// is not here.
class RemoteForge final : public forge::Forge {
 public:
  mutable std::mutex mu;
  std::map<std::string, std::string> urls;  // repo -> clone URL
  std::optional<nlohmann::json> budget;

  void set_url(const std::string& repo, const std::string& url) {
    std::lock_guard lock(mu);
    urls[repo] = url;
  }

  forge::ForgeInfo describe() const override { return {"github", "pull request", 5000}; }
  std::string clone_url(std::string_view repo) const override {
    std::lock_guard lock(mu);
    auto it = urls.find(std::string(repo));
    return it == urls.end() ? std::string() : it->second;
  }
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override {
    return std::vector<forge::ForgeChange>{};
  }
  std::optional<nlohmann::json> budget_report() override {
    std::lock_guard lock(mu);
    return budget;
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
  Result<std::optional<forge::ForgeEvent>> parse_webhook(const forge::DeliveryHeaders&, std::string_view,
                                                         std::string_view) override {
    return HX_NOT_HERE("parse_webhook");
  }
  Result<std::string> me() override { return HX_NOT_HERE("me"); }
  Result<std::optional<uint64_t>> user(std::string_view) override { return HX_NOT_HERE("user"); }
  std::optional<std::pair<std::string, std::string>> delivery_headers(const forge::DeliveryHeaders&) const override {
    return std::nullopt;
  }
  std::optional<forge::ForgeDuration> cooldown_left() override { return std::nullopt; }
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

// A remote: a work repository with one commit on main, and the bare
// repository it pushes to.
struct Remote {
  testing::GitRepo work;
  testing::GitRepo bare;

  static Remote make() {
    auto work = testing::GitRepo::init();
    work.commit_files({{"README", std::string("hello\n")}}, "first");
    auto bare = work.clone(true);
    return Remote{std::move(work), std::move(bare)};
  }
  std::string url() const { return "file://" + bare.dir().string(); }
  // A new commit on `branch`, pushed; gives its id.
  std::string push_commit(const std::string& branch = "main") {
    const std::string id = work.commit_files({{"file-" + std::to_string(++n), std::string("x\n")}}, "more");
    work.git({"push", "-q", bare.dir().string(), "HEAD:refs/heads/" + branch});
    return id;
  }
  int n = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hx-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    disk = std::make_shared<store::DiskStore>(home / "data");
    forge = std::make_shared<RemoteForge>();
  }

  void TearDown() override {
    end_service(service);
    std::filesystem::remove_all(home);
  }

  // The factory the service is given; counts its calls.
  ForgeClientFactory factory() {
    auto f = forge;
    auto calls = factory_calls;
    return [f, calls](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      ++*calls;
      return ForgeConnection{f, {}};
    };
  }

  ServiceHandle start(ForgeClientFactory made = {}) {
    return start_tenant_service(*seam::parse_tenant_id("acme"), home, disk, made ? made : factory());
  }

  // Stops the service's side threads and waits until they let go of it.
  static void end_service(ServiceHandle& s) {
    if (!s) return;
    events::stop_event_threads(*s);
    eventually([&] { return s.use_count() == 1; }, std::chrono::milliseconds(10000));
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

  // A registered repo whose remote is a fresh bare repository.
  Remote& add_remote_repo(const std::string& name, const std::function<void(Repo&)>& edit = {}) {
    auto [it, _] = remotes.emplace(name, Remote::make());
    forge->set_url(name, it->second.url());
    add_repo(name, edit);
    return it->second;
  }

  std::filesystem::path mirror(const std::string& name) const {
    return home / "mirrors" / "acme" / (repo_file_key(name) + ".git");
  }
  // The commit a ref of a mirror points at ("" when it does not resolve).
  std::string mirror_rev(const std::string& name, const std::string& ref) const {
    if (!std::filesystem::exists(mirror(name))) return {};
    auto run = testing::run_git_in(mirror(name), {"rev-parse", "--verify", "-q", ref});
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return run.ok() ? out : std::string();
  }

  std::string read_key(std::string_view key) {
    auto bytes = seam::store_read(ts(), key);
    return bytes && *bytes ? **bytes : std::string();
  }
  void write_key(std::string_view key, std::string_view bytes) {
    ASSERT_TRUE(seam::store_write(ts(), key, bytes).has_value());
  }

  std::filesystem::path home;
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<RemoteForge> forge;
  std::shared_ptr<std::atomic<int>> factory_calls = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, Remote> remotes;
  ServiceHandle service;
};

}  // namespace halvorix::daemon::service_test
