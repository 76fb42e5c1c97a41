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
#include "testing/eventually.hpp"
#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::service_test {

// Clone URLs from a table; every operation the service does not use says it
// is not here.
class RemoteForge final : public testing::StubForge {
 public:
  mutable std::mutex mu;
  std::map<std::string, std::string> urls;  // repo -> clone URL
  std::optional<nlohmann::json> budget;

  void set_url(const std::string& repo, const std::string& url) {
    std::lock_guard lock(mu);
    urls[repo] = url;
  }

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
};

using testing::eventually;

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

// A move of acme/app from `fix` into main, queued and in line.
inline MoveView bare_move() {
  MoveView m;
  m.repo = "acme/app";
  m.from = "fix";
  m.to = "main";
  m.state = "queued";
  m.why = "in line";
  return m;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-service");
    ASSERT_FALSE(home.empty());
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

  // A registered repo whose remote is a fresh bare repository; it reads its
  // branch files from its target (its remote has no configuration branch).
  Remote& add_remote_repo(const std::string& name, const std::function<void(Repo&)>& edit = {}) {
    auto [it, _] = remotes.emplace(name, Remote::make());
    forge->set_url(name, it->second.url());
    add_repo(name, [&](Repo& r) {
      r.config = ConfigSource::target;
      if (edit) edit(r);
    });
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
