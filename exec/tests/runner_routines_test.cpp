/*
 * Checks the small helpers of the runner against real git repositories, real files and fixed
 * times. The git tests build a throwaway repository and compare the answers with what was
 * committed and tagged; the tree size test compares the daemon's own count with that of the `du`
 * program, so both git and du must be installed. Failure is told by nullopt or an empty list.
 */
#include "exec/runner_routines.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "bound/child_process.hpp"

#include "testing/git_repo.hpp"

namespace halvorix::exec {
namespace {

TEST(RunnerRoutines, SaysOverOnlyForAWholeLine) {
  EXPECT_TRUE(says_over("free 12\nover\n"));
  EXPECT_TRUE(says_over("over\r\n"));
  EXPECT_TRUE(says_over("over"));
  EXPECT_FALSE(says_over("overall\n"));
  EXPECT_FALSE(says_over(" over\n"));
  EXPECT_FALSE(says_over(""));
}

TEST(RunnerRoutines, GitAnswersAndTags) {
  testing::GitRepo repo = testing::GitRepo::init();
  repo.write("a", "1");
  const std::string head = repo.commit();
  repo.git({"tag", "rel-1"});
  repo.git({"tag", "rel-2"});
  EXPECT_EQ(git_output_in(repo.dir(), {"rev-parse", "HEAD"}), head);
  // The result is what was asked for and also exists: rel-9 does not exist, and rel-2 exists but
  // was not asked for.
  EXPECT_EQ(existing_tags(repo.dir(), {"rel-1", "rel-9"}), std::vector<std::string>{"rel-1"});

  // A directory that is no repository gives nullopt for a question and an empty list for tags.
  testing::GitTempDir plain;
  EXPECT_EQ(git_output_in(plain.path(), {"rev-parse", "HEAD"}), std::nullopt);
  EXPECT_TRUE(existing_tags(plain.path(), {"rel-1"}).empty());
}

// A directory named from the working directory is reached once, not taken
// again from inside itself.
TEST(RunnerRoutines, GitAnswersInARelativeDirectory) {
  testing::GitRepo repo = testing::GitRepo::init();
  repo.write("a", "1");
  const std::string head = repo.commit();
  repo.git({"tag", "rel-1"});
  // The working directory belongs to the whole process. Both answers are taken first and checked
  // after it is put back, so later tests don't run from the wrong place.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(repo.dir().parent_path());
  const std::filesystem::path relative = repo.dir().filename();
  const auto answer = git_output_in(relative, {"rev-parse", "HEAD"});
  const auto tags = existing_tags(relative, {"rel-1"});
  std::filesystem::current_path(was);
  EXPECT_EQ(answer, head);
  EXPECT_EQ(tags, std::vector<std::string>{"rel-1"});
}

TEST(RunnerRoutines, SmallPieces) {
  EXPECT_EQ(backend_error("b1", "is full").to_string(), "b1: is full");
  EXPECT_EQ(text_of(42), "42");

  using Clock = std::chrono::steady_clock;
  // One reading of the clock serves the entries and the calls, so the ages are exactly 90 and 10
  // seconds against a limit of 60.
  const auto now = Clock::now();
  const std::map<std::pair<std::string, std::string>, Clock::time_point> since{{{"m", "t1"}, now - std::chrono::seconds(90)},
                                                                               {{"m", "t2"}, now - std::chrono::seconds(10)}};
  EXPECT_TRUE(stale_pair({"m", "t1"}, {}, since, std::chrono::seconds(60), now));
  // The same old pair is not stale once its second name is in the given set.
  EXPECT_FALSE(stale_pair({"m", "t1"}, {"t1"}, since, std::chrono::seconds(60), now));
  EXPECT_FALSE(stale_pair({"m", "t2"}, {}, since, std::chrono::seconds(60), now));
  // A pair with no recorded time is not stale: there is nothing to measure its age from.
  EXPECT_FALSE(stale_pair({"m", "t3"}, {}, since, std::chrono::seconds(60), now));
}

}  // namespace
}  // namespace halvorix::exec

namespace halvorix::exec {
namespace {

// The daemon's own measure of a work dir gives what `du -sk` gives: a file
// with two links counted once, a symbolic link not followed.
TEST(TreeSize, AsDuGivesIt) {
  testing::GitTempDir tree("hx-tree-size");
  testing::GitTempDir outside("hx-tree-outside");
  const std::filesystem::path d = tree.path();
  std::filesystem::create_directories(d / "a" / "b");
  // The stream is a temporary, so the file is closed, with its bytes written out, when the
  // statement ends.
  auto write = [](const std::filesystem::path& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  write(d / "small", 10);
  write(d / "a" / "mid", 70000);
  write(d / "a" / "b" / "big", 300000);
  // Large enough to show: following a link to it would add about 1,950 KiB, and counting "big"
  // twice about 290 KiB.
  write(outside.path() / "huge", 2000000);
  std::filesystem::create_hard_link(d / "a" / "b" / "big", d / "twice");
  std::filesystem::create_symlink(outside.path() / "huge", d / "link");
  std::filesystem::create_directory_symlink(outside.path(), d / "dirlink");
  // The wanted figure comes from du because the blocks a file takes depend on the file system.
  auto du = bound::run_bounded_no_input(bound::Command("du", {"-sk", d.string()}), std::chrono::seconds(30));
  ASSERT_TRUE(du && du->success());
  // du prints the number, a tab and the path; stoull stops at the tab.
  EXPECT_EQ(tree_size_kib(d.string()), std::stoull(du->out));
  EXPECT_EQ(tree_size_kib((d / "gone").string()), std::nullopt);
}

}  // namespace
}  // namespace halvorix::exec
