#pragma once
// A tenant service whose repos live on the fake GitHub (pull requests,
// statuses) while their git objects live in bare repositories reached over
// file://: the GitHub client against the fake, with its clone address
// pointed at the bare repository.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "cloned_forge.hpp"
#include "service_fixture.hpp"
#include "store/disk_store.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::repo_pass_test {

using service_test::eventually;
using service_test::Remote;
using cloned_forge::ClonedForge;

inline constexpr const char* kBranchFile = "to: main\nchecks:\n  lint: {run: make lint}\n";

class RepoPassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-repopass");
    ASSERT_FALSE(home.empty());
    disk = std::make_shared<store::DiskStore>(home / "data");
    auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                           forge::direct_transport(gh.ca_pem()), nullptr);
    forge = std::make_shared<ClonedForge>(client);
  }

  void TearDown() override {
    stop_service();
    std::filesystem::remove_all(home);
  }

  // Stops the service's side threads and lets it go once they have.
  void stop_service() {
    if (!service) return;
    stop(service);
    service.reset();
  }

  // The service, deciding by `clock` when one is given.
  ServiceHandle start(std::shared_ptr<const core::Clock> clock = nullptr) {
    service = start_on_home(std::move(clock));
    return service;
  }

  // A second service on the same home, store and forge, deciding by
  // `clock`: it passes over `name` twice (its first pass finds again what
  // the running one knows), is handed to `then`, and is stopped after.
  void with_fresh_service(const std::string& name, std::shared_ptr<const core::Clock> clock,
                          const std::function<void(TenantService&)>& then = {}) {
    ServiceHandle fresh = start_on_home(std::move(clock));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(repo_pass(*fresh, repo(name)), std::nullopt);
    if (then) then(*fresh);
    stop(fresh);
  }

  ServiceHandle start_on_home(std::shared_ptr<const core::Clock> clock) {
    auto f = forge;
    return start_tenant_service(*seam::parse_tenant_id("acme"), home, disk,
                                [f](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
                                  return ForgeConnection{f, {}};
                                },
                                std::move(clock));
  }
  static void stop(const ServiceHandle& handle) {
    events::stop_event_threads(*handle);
    eventually([&] { return handle.use_count() == 1; });
  }

  seam::TenantStore ts() const { return seam::TenantStore{*seam::parse_tenant_id("acme"), disk}; }

  // A repo on the fake forge whose main carries `.ci/default.yaml`, reading
  // its branch files from its target.
  Remote& add_repo(const std::string& name) {
    auto work = testing::GitRepo::init();
    work.commit_files({{"README", std::string("hello\n")}, {".ci/default.yaml", std::string(kBranchFile)}}, "first");
    auto bare = work.clone(true);
    auto [it, _] = remotes.emplace(name, Remote{std::move(work), std::move(bare)});
    forge->set_url(name, it->second.url());
    gh.add_repo(name);
    gh.set_branch(name, "main", it->second.work.rev());
    auto r = new_repo(name);
    EXPECT_TRUE(r.has_value());
    r->targets = {"main"};
    r->config = ConfigSource::target;
    EXPECT_TRUE(save_repo(ts(), *r, std::nullopt).has_value());
    return it->second;
  }

  Repo repo(const std::string& name) {
    auto found = find_repo(ts(), name);
    EXPECT_TRUE(found && *found);
    return **found;
  }

  // Makes the repo read its branch files from `branch`.
  void read_config_from(const std::string& name, const std::string& branch) {
    Repo r = repo(name);
    r.config = ConfigSource::branch;
    r.config_branch = branch;
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt).has_value());
  }

  // A branch from `from` (main by default) with one commit of its own,
  // pushed; gives its head.
  std::string push_branch(const std::string& name, const std::string& branch, const std::string& file = "",
                          const std::string& from = "main") {
    Remote& r = remotes.at(name);
    r.work.git({"checkout", "-q", "-B", branch, from});
    const std::string head =
        r.work.commit_files({{file.empty() ? branch + ".txt" : file, branch + " " + std::to_string(++r.n) + "\n"}},
                            "work on " + branch);
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/" + branch});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch(name, branch, head);
    return head;
  }

  // A config branch from main whose branch file is the config branch's own
  // copy (one more comment line): its targets do not hold it, so it is read
  // and never retired. Gives its head.
  std::string push_config_branch(const std::string& name, const std::string& branch = "ci-config") {
    Remote& r = remotes.at(name);
    r.work.git({"checkout", "-q", "-B", branch, "main"});
    const std::string head = r.work.commit_files(
        {{".ci/default.yaml", std::string(kBranchFile) + "# the config branch's own copy\n"}}, "config of " + name);
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/" + branch});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch(name, branch, head);
    return head;
  }

  uint64_t open_pull(const std::string& name, const std::string& branch, const std::string& base = "main",
                     bool fork = false, std::vector<std::string> labels = {}) {
    testing::FakePull p;
    p.title = "work on " + branch;
    p.head = branch;
    p.base = base;
    p.cross_repo = fork;
    p.labels = std::move(labels);
    return gh.add_pull(name, p);
  }

  // A verdict of the move from `from` at `head` onto main's tip, judged now
  // on the local backend by this engine under the digest of `file_text` (a
  // branch file that parses), with no checks yet and not green.
  core::MoveVerdict verdict_under(const std::string& name, const std::string& from, const std::string& head,
                            const std::string& commit, const std::string& file_text) {
    auto file = config::parse_branch_file(file_text);
    EXPECT_TRUE(file.has_value()) << file_text;
    std::string digest;
    if (file) {
      auto d = branch_file_digest(*file);
      EXPECT_TRUE(d.has_value());
      if (d) digest = *d;
    }
    core::MoveVerdict v;
    v.repo = name;
    v.from = from;
    v.to = "main";
    v.head = head;
    v.to_sha = remotes.at(name).work.rev("main");
    v.commit = commit;
    v.backend = "local";
    v.engine = core::engine_stamp();
    v.config = digest;
    v.at = core::now_unix_secs();
    return v;
  }

  std::vector<MoveView> stored_moves(const std::string& name) {
    auto bytes = seam::store_read(ts(), moves_key(name));
    if (!bytes || !*bytes) return {};
    auto list = read_move_views(**bytes);
    EXPECT_TRUE(list.has_value()) << **bytes;
    return list ? *list : std::vector<MoveView>{};
  }

  // The stored move from `from` in the repo, if there is one.
  std::optional<MoveView> stored_move(const std::string& name, const std::string& from) {
    for (MoveView& m : stored_moves(name))
      if (m.from == from) return m;
    return std::nullopt;
  }

  // The commit named by the move's Judge action.
  static std::string judged_commit(const MoveView& m) {
    for (const MoveAction& a : m.actions)
      if (a.kind == MoveAction::Kind::Judge) return a.commit;
    return {};
  }

  std::string read_key(std::string_view key) {
    auto bytes = seam::store_read(ts(), key);
    return bytes && *bytes ? **bytes : std::string();
  }

  testing::FakeGitHub gh;
  std::filesystem::path home;
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<ClonedForge> forge;
  std::map<std::string, Remote> remotes;
  ServiceHandle service;
};

}  // namespace halvorix::daemon::repo_pass_test
