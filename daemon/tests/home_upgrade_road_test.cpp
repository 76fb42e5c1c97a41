// The built `halvorix daemon` on a home as the oldest builds left it
// (testing/homes/oldest: a registry before projects, a tenant before the
// compute switch, a repo's mirror and files under the key of the older
// scheme, open work charged for steps nobody had claimed), with its forge
// the fake GitHub: the first start upgrades it, once; a second start changes
// none of it. A home a newer build opened is refused, and left as it is.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/file_read.hpp"
#include "daemon/boot/home_format.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/upkeep/migrations.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "seam/store.hpp"
#include "store/disk_store.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"

#ifndef HALVORIX_FIXTURE_HOMES
#error "HALVORIX_FIXTURE_HOMES names testing/homes of the source tree"
#endif

namespace halvorix::daemon::home_upgrade_road_test {

using daemon_proc::DaemonProc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRepo = "acme/web__app";

// Every file and folder under `root`: its path below it -> its bytes and the
// time it last changed (empty bytes for a folder).
std::map<std::string, std::pair<std::string, int64_t>> files_under(const fs::path& root) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const int64_t changed = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out[fs::relative(entry.path(), root).string()] = {
        entry.is_regular_file() ? base::read_file_if_exists(entry.path()).value().value_or("") : std::string(),
        changed};
  }
  return out;
}

class HomeUpgradeRoadTest : public boot_fixture::TempDir {
 protected:
  fs::path home() const { return dir / "home"; }
  seam::TenantStore ts() const {
    return seam::TenantStore{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(home() / "store")};
  }
  std::string key(std::string_view k) const {
    auto bytes = seam::store_read(ts(), k);
    return bytes && *bytes ? std::string(**bytes) : std::string();
  }
  fs::path mirror(const std::string& key) const { return home() / "mirrors" / "acme" / (key + ".git"); }

  // The oldest home, its registry naming the fake as the repo's forge.
  void lay_oldest_home() {
    const fs::path from = fs::path(HALVORIX_FIXTURE_HOMES) / "oldest";
    fs::copy(from, home(), fs::copy_options::recursive);
    const fs::path repos = home() / "store" / "t" / "acme" / "config" / "repos.json";
    std::string text = slurp(repos);
    text.replace(text.find("@FORGE_API@"), 11, gh.api_root());
    put(repos, text);
  }
  // What the install needs beyond its records: the forge's token sealed in
  // the secrets, its address allowed, its authority trusted; the repo on the
  // fake, and its mirror where the older builds kept it.
  void reach_the_forge() {
    put(home() / "seams.yaml", "forge_roots:\n  - " + gh.api_root() + "\n");
    testing::write_test_ca(ca());
    auto secrets = store::load_or_create_key_file(home() / "secrets", home() / "master.key");
    ASSERT_TRUE(secrets) << secrets.error().to_string();
    ASSERT_TRUE((*secrets)->put_secret(*seam::parse_tenant_id("acme"), "HALVORIX_FORGE_TOKEN", gh.token(), {}));
    gh.add_repo(std::string(kRepo));
    origin.commit_files({{"README", "web\n"}, {".ci/default.yaml", "to: main\nchecks:\n  lint: {run: 'true'}\n"}},
                        "first");
    bare = std::make_unique<testing::GitRepo>(origin.clone(true));
    gh.serve_git(std::string(kRepo), bare->dir().string());
    gh.set_branch(std::string(kRepo), "main", origin.rev("main"));
    fs::create_directories(mirror("").parent_path());
    ASSERT_TRUE(testing::run_git_in(dir, {"clone", "-q", "--bare", bare->dir().string(),
                                          mirror(old_repo_key(kRepo)).string()})
                    .ok());
  }
  // How many heals of the kind the tenant's log holds.
  size_t heals_of(std::string_view kind) const {
    size_t n = 0;
    const std::string log = key("heals/log.jsonl");
    for (size_t at = log.find(fmt::format(R"("kind":"{}")", kind)); at != std::string::npos;
         at = log.find(fmt::format(R"("kind":"{}")", kind), at + 1))
      ++n;
    return n;
  }

  testing::FakeGitHub gh;
  testing::GitRepo origin = testing::GitRepo::init();
  std::unique_ptr<testing::GitRepo> bare;
  fs::path ca() const { return dir / "ca.pem"; }
};

TEST_F(HomeUpgradeRoadTest, TheOldestHomeIsUpgradedOnceAndASecondStartChangesNothing) {
  lay_oldest_home();
  reach_the_forge();
  const std::string old_key = old_repo_key(kRepo);
  const std::string new_key = repo_file_key(std::string(kRepo));
  ASSERT_NE(old_key, new_key);

  // The upgraded files, as the first start leaves them.
  std::map<std::string, std::string> upgraded;
  const auto upgraded_now = [&] {
    std::map<std::string, std::string> now;
    for (const std::string& k : std::vector<std::string>{
             "config/repos.json", "config/projects.json", std::string(kHonestLadderKey), open_work_key(kRepo, "fix-1"),
             "state/moves/" + new_key + ".json", "state/moves/" + old_key + ".json", "webhooks/" + old_key + ".json"})
      now[k] = key(k);
    now["compute.json"] = slurp(home() / "compute.json");
    now["format.json"] = slurp(home() / kHomeFormatFile);
    return now;
  };
  {
    auto daemon = daemon_proc::start_trusting(home(), ca());
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)", 60s)) << daemon->err();
    EXPECT_NE(daemon->err().find("halvorix: Halvorix compute is on for the tenants here (acme)"), std::string::npos)
        << daemon->err();
    // The mirror and the repo's files moved to the current key.
    EXPECT_TRUE(fs::exists(mirror(new_key) / "HEAD"));
    EXPECT_FALSE(fs::exists(mirror(old_key)));
    upgraded = upgraded_now();
    EXPECT_EQ(upgraded["state/moves/" + old_key + ".json"], "");
    EXPECT_EQ(upgraded["webhooks/" + old_key + ".json"], "");
    EXPECT_NE(upgraded["state/moves/" + new_key + ".json"].find(R"("from":"fix-1")"), std::string::npos);
    // The registry got its projects: the repo names the one made for it.
    auto repos = nlohmann::json::parse(upgraded["config/repos.json"]);
    auto projects = nlohmann::json::parse(upgraded["config/projects.json"]);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(repos.at(0).at("project"), projects.at(0).at("id"));
    EXPECT_EQ(nlohmann::json::parse(upgraded["compute.json"]).at("tenants"), nlohmann::json::array({"acme"}));
    // The step charged while nobody had claimed the work is refunded and the
    // one a host ran is numbered 1.
    auto work = read_open_work(ts(), kRepo, "fix-1");
    ASSERT_TRUE(work && *work);
    EXPECT_EQ((*work)->attempts,
              (std::vector<core::Attempt>{{1, "make lint pass", std::nullopt, "the agent pushed a fix", "host-1"}}));
    EXPECT_EQ(heals_of("rungs.refunded"), 1u);
    EXPECT_NE(upgraded[std::string(kHonestLadderKey)].find(R"(,"items":1})"), std::string::npos);
    EXPECT_EQ(upgraded["format.json"],
              fmt::format(R"({{"format":{},"version":"{}"}})", kHomeFormat, base::build_version()));
    daemon->kill_now();
  }

  auto again = daemon_proc::start_trusting(home(), ca());
  ASSERT_TRUE(again->wait_for("serving 1 tenant(s)", 60s)) << again->err();
  EXPECT_EQ(again->err().find("Halvorix compute is on"), std::string::npos) << again->err();
  EXPECT_EQ(upgraded_now(), upgraded);
  EXPECT_EQ(heals_of("rungs.refunded"), 1u);
  EXPECT_TRUE(fs::exists(mirror(new_key) / "HEAD"));
}

// Refused before anything is made: no key, no lock, no run file, no stamp;
// every file keeps its bytes and its time.
TEST_F(HomeUpgradeRoadTest, AHomeANewerBuildOpenedIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string stamp;
    std::string said;
  } cases[] = {
      {R"({"format":2,"version":"9.9.9","added_later":true})",
       fmt::format("was last opened by halvorix 9.9.9, whose stored forms (home format 2) are newer than this "
                   "build's ({}, home format 1): this build leaves the home as it is",
                   base::build_version())},
      {R"({"version":"9.9.9"})",
       fmt::format("this build ({}) leaves the home as it is: {}, which names the build that last opened the home, "
                   "does not read",
                   base::build_version(), (dir / "home" / kHomeFormatFile).string())},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    lay_oldest_home();
    put(home() / kHomeFormatFile, c.stamp);
    const auto before = files_under(home());
    DaemonProc daemon(home(), {});
    const int code = daemon.wait_exit(60s);
    EXPECT_NE(code, 0) << daemon.err();
    EXPECT_NE(code, -1) << daemon.err();
    EXPECT_NE(daemon.err().find(c.said), std::string::npos) << daemon.err();
    EXPECT_EQ(files_under(home()), before) << c.stamp;
  }
}

}  // namespace halvorix::daemon::home_upgrade_road_test
