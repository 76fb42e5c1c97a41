#pragma once
// The built `halvorix daemon` against a fake GitHub whose git is served by
// git's own HTTP backend: a tenant "acme" with its forge token in a temporary
// home, repos with their git origins, and the helpers that read what the
// daemon keeps (mirrors, moves, statuses on the forge).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/tests/acme_road_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::daemon_road_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A repo's origin: a work repository with one commit on main and the bare
// repository the fake serves as its clone address.
struct Origin {
  testing::GitRepo work;
  testing::GitRepo bare;
  int n = 0;

  static std::unique_ptr<Origin> make(const std::string& name) {
    auto work = testing::GitRepo::init();
    work.commit_files({{"README", name + "\n"},
                       {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}},
                      "first");
    auto bare = work.clone(true);
    return std::unique_ptr<Origin>(new Origin{std::move(work), std::move(bare), 0});
  }
  // A new commit on `branch` (made from main when new), pushed; its id.
  std::string push(const std::string& branch = "main") {
    work.checkout("main");
    if (branch != "main") {
      if (!work.run({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).ok()) work.branch(branch, "main");
      work.checkout(branch);
    }
    const std::string id = work.commit_files({{"file-" + std::to_string(++n), branch + "\n"}}, "more");
    work.git({"push", "-q", "-f", bare.dir().string(), "HEAD:refs/heads/" + branch});
    work.checkout("main");
    return id;
  }
};

// A pull request from `head` into main, built field by field.
inline testing::FakePull pull_of(const std::string& title, const std::string& head, const std::string& sha,
                                 bool fork = false) {
  testing::FakePull pull;
  pull.title = title;
  pull.head = head;
  pull.head_sha = sha;
  pull.cross_repo = fork;
  return pull;
}

class DaemonRoadTest : public acme_road::AcmeRoadTest {
 protected:
  // A repo on the fake with its git origin, registered for the tenant (its
  // branch files read from its target, or from the configuration branch
  // `ci-config` that `repo add` names when told nothing).
  Origin& add_repo(const std::string& name, ConfigSource config = ConfigSource::target) {
    auto [it, _] = origins.emplace(name, Origin::make(name));
    Origin& o = *it->second;
    gh.add_repo(name);
    gh.set_branch(name, "main", o.work.rev("main"));
    gh.serve_git(name, o.bare.dir().string());
    auto repo = new_repo(name);
    EXPECT_TRUE(repo) << name;
    repo->forge = GithubForge{gh.api_root()};
    repo->targets = {"main"};
    repo->config = config;
    auto saved = save_repo(ts(), *repo, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return o;
  }
  // A branch pushed to the origin and known to the fake.
  std::string push(const std::string& repo, const std::string& branch) {
    const std::string id = origins.at(repo)->push(branch);
    gh.set_branch(repo, branch, id);
    return id;
  }

  // Polls `cond` until it holds or the bound passes. The loop passes every
  // 20 s; pushes wake a repo sooner.
  static bool eventually(DaemonProc& d, const std::function<bool()>& cond, std::chrono::seconds limit = 75s) {
    return daemon_proc::eventually(d, cond, limit, 200ms);
  }

  std::filesystem::path mirror(const std::string& repo) const {
    return home() / "mirrors" / "acme" / (repo_file_key(repo) + ".git");
  }
  std::string mirror_rev(const std::string& repo, const std::string& ref) const {
    if (!std::filesystem::exists(mirror(repo) / "HEAD")) return {};
    auto run = testing::run_git_in(mirror(repo), {"rev-parse", "--verify", "-q", ref});
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return run.ok() ? out : std::string();
  }
  std::optional<testing::FakeStatus> status_of(const std::string& repo, const std::string& sha,
                                               const std::string& context) const {
    std::optional<testing::FakeStatus> last;
    for (const auto& s : gh.statuses(repo, sha))
      if (s.context == context) last = s;
    return last;
  }

  std::map<std::string, std::unique_ptr<Origin>> origins;
};

}  // namespace halvorix::daemon::daemon_road_test
