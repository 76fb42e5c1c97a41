// Delivering the commits to test into a clone on the machine: pushed through
// receive-pack run as the checks' user on this machine (a stand-in for sudo
// runs it as the test's own user), bundles of what a host lacks, and the
// machines that fetch from the daemon's clone themselves.

#include <gtest/gtest.h>

#include <filesystem>

#include "exec/clone_delivery.hpp"
#include "exec/machine_backend.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;

TEST(CloneDelivery, PushedAsTheChecksUserIntoTheWorkDirsClone) {
  testing::TempDir dir("halvorix-deliver");
  auto repo = testing::GitRepo::init();
  const std::string one = repo.commit_files({{"a", "1\n"}}, "one");
  const std::string two = repo.commit_files({{"a", "2\n"}}, "two");
  // The stand-in for sudo: "-n -u {user} --" dropped, the rest run as is.
  const fs::path sudo = dir.path() / "sudo";
  fixtures::write_program(sudo, "shift 4; exec \"$@\"\n");
  config::Backend entry = fixtures::local_entry(dir.path() / "w");
  entry.run_as = "ci";
  MachineBackend m(fixtures::unique_name("push"), entry);
  m.sudo = sudo.string();
  RunRequest place;
  place.tenant = "acme";
  place.dir = (dir.path() / "w" / "acme" / "job").string();
  auto got = deliver_commits(m, place, repo.dir().string(), {two, one, two});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->value_or(""), place.dir);
  auto pinned = testing::run_git_in(place.dir, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"});
  EXPECT_EQ(pinned.out, fmt::format("refs/halvorix/c/{}\nrefs/halvorix/c/{}\n", std::min(one, two), std::max(one, two)));

  // Delivered again with one commit: the old pins go, the clone's head is kept as base.
  auto again = deliver_commits(m, place, repo.dir().string(), {one});
  ASSERT_TRUE(again) << again.error().to_string();
  pinned = testing::run_git_in(place.dir, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"});
  EXPECT_EQ(pinned.out, fmt::format("refs/halvorix/c/{}\n", one));

  // A machine whose work dirs read the daemon's clone fetches from it.
  MachineBackend own(fixtures::unique_name("own"), fixtures::local_entry(dir.path() / "w"));
  auto none = deliver_commits(own, place, repo.dir().string(), {one});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CloneDelivery, BundlesHoldWhatIsNewAndNothingWhenAllIsKnown) {
  auto repo = testing::GitRepo::init();
  const std::string one = repo.commit_files({{"a", "1\n"}}, "one");
  const std::string two = repo.commit_files({{"a", "2\n"}}, "two");
  for (const std::string& c : {one, two}) repo.git({"update-ref", "refs/halvorix/c/" + c, c});
  auto all = bundle_commits(repo.dir().string(), {two}, {});
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_TRUE(all->starts_with("# v2 git bundle") || all->starts_with("# v3 git bundle")) << all->substr(0, 20);
  auto known = bundle_commits(repo.dir().string(), {two}, {"^" + two});
  ASSERT_TRUE(known) << known.error().to_string();
  EXPECT_EQ(*known, "");
  auto bad = bundle_commits(repo.dir().string(), {"0000000000000000000000000000000000000000"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("bundling the commits: ")) << bad.error().to_string();

  EXPECT_EQ(excluded_tips("aaa commit 200\nbbb tag 100\nccc missing\nddd commit 7\n"),
            (std::vector<std::string>{"^aaa", "^ddd"}));
}

}  // namespace
}  // namespace halvorix::exec
