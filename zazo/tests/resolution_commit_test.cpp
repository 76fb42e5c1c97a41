/*
 * Checks how file paths are read from the headers of a git patch, and how a patch becomes a merge
 * commit. The fixture builds a conflict on gen.txt and a follow-up commit that settles it with the
 * target's side. The patch is applied on top of that follow-up's tree, and the result is committed
 * with the change and the target as parents and kept under refs/halvorix/resolved/. A patch that
 * fails to apply adds no ref.
 */
#include "zazo/resolution_commit.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo_resolution_commit_test {

using halvorix::testing::GitRepo;
using halvorix::testing::GitTempDir;
using namespace halvorix::zazo;
using Paths = std::vector<std::string>;

TEST(ResolutionCommit, PathsOfAPatch) {
  const std::string patch =
      "diff --git a/src/lib.rs b/src/lib.rs\n"
      "index 1..2 100644\n"
      "diff --git a/old name.txt b/new name.txt\r\n"
      "similarity index 90%\n"
      "diff --git \"a/tab\\there.txt\" \"b/tab\\there.txt\"\n"
      "diff --git \"a/caf\\303\\251.txt\" b/plain.txt\n"
      "diff --git a/x b/y b/x b/y\n"
      "diff --git a/src/lib.rs b/src/lib.rs\n"
      "diff --git nothing-to-split\n"
      "diff --git \n"
      "not a header\n";
  // Paths come in order of first sight without repeats, so the second src/lib.rs header adds
  // nothing. In "a/x b/y b/x b/y" the split falls where both halves name x b/y. The octal pair 303
  // 251 is the two UTF-8 bytes of one accented letter.
  EXPECT_EQ(patch_paths(patch), (Paths{"src/lib.rs", "old name.txt", "new name.txt", "tab\there.txt", "caf\u00e9.txt",
                                       "plain.txt", "x b/y", "nothing-to-split", ""}));

  auto u = unquote_git_path("\"a\\\\b\\\"c\\n\" rest");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->first, "a\\b\"c\n");
  EXPECT_EQ(u->second, " rest");
  EXPECT_FALSE(unquote_git_path("no quote"));
  EXPECT_FALSE(unquote_git_path("\"no end"));
  // Octal 400 is 256, one more than a byte can hold; in the next case 8 is no octal digit.
  EXPECT_FALSE(unquote_git_path("\"bad \\400\""));
  EXPECT_FALSE(unquote_git_path("\"bad \\18\""));
  EXPECT_FALSE(unquote_git_path("\"end \\"));
}

// A mirror whose change and target both touched a generated file, and the
// trial merge's follow-up commit holding the target's side of it, pinned.
struct FollowUp {
  GitRepo repo = GitRepo::init();
  GitTempDir scratch;
  std::string change, target, followup;
  FollowUp() {
    // The feature branch is made at this commit, before the target's, so change and target diverge
    // from it.
    repo.commit_files({{"gen.txt", std::string("0\n")}, {"src.txt", std::string("s\n")}}, "base");
    repo.branch("feature");
    target = repo.commit_files({{"gen.txt", std::string("target\n")}}, "target");
    repo.checkout("feature");
    change = repo.commit_files({{"gen.txt", std::string("change\n")}, {"src.txt", std::string("s2\n")}}, "change");
    // The follow-up: the change's tree with the target's side of gen.txt.
    repo.write("gen.txt", "target\n");
    repo.git({"add", "gen.txt"});
    // write-tree reads the index, so gen.txt must be staged first.
    const std::string tree = repo.git({"write-tree"});
    followup = repo.git({"commit-tree", tree, "-p", change, "-p", target, "-m", "follow-up"});
    // commit-tree moves no branch, so this ref is what keeps the follow-up reachable.
    repo.git({"update-ref", "refs/halvorix/c/" + followup, followup});
    // The forced checkout drops the staged target side of gen.txt again.
    repo.git({"checkout", "-q", "-f", "feature"});
  }
  PatchResolution inputs(std::string patch) {
    return PatchResolution{repo.dir(), scratch.path() / "resolve", change, target, followup, std::move(patch),
                           own_git_identity(), "Halvorix regenerated gen.txt\n"};
  }
};

TEST(ResolutionCommit, APatchBecomesThePushedResolution) {
  FollowUp f;
  const std::string patch =
      "diff --git a/gen.txt b/gen.txt\n--- a/gen.txt\n+++ b/gen.txt\n@@ -1 +1 @@\n-target\n+regenerated\n";
  // The hunk removes the line "target", which the follow-up's gen.txt has and the change's does
  // not.
  auto made = commit_patch_resolution(f.inputs(patch));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(f.scratch.path() / "resolve"));
  EXPECT_EQ(f.repo.rev("refs/halvorix/resolved/" + *made), *made);
  EXPECT_EQ(f.repo.git({"show", *made + ":gen.txt"}), "regenerated");
  EXPECT_EQ(f.repo.git({"show", *made + ":src.txt"}), "s2");
  // The parents are the change first, then the target; the follow-up is not among them.
  EXPECT_EQ(f.repo.git({"show", "-s", "--format=%P|%s", *made}),
            fmt::format("{} {}|Halvorix regenerated gen.txt", f.change, f.target));
  // The same inputs make the same commit.
  EXPECT_EQ(commit_patch_resolution(f.inputs(patch)).value(), *made);

  // A blank patch commits the follow-up's tree.
  auto blank = commit_patch_resolution(f.inputs(" \n\t"));
  ASSERT_TRUE(blank) << blank.error().to_string();
  EXPECT_EQ(f.repo.git({"rev-parse", *blank + "^{tree}"}), f.repo.git({"rev-parse", f.followup + "^{tree}"}));

  // A patch that does not apply pushes nothing.
  const std::string pushed = f.repo.git({"for-each-ref", "--format=%(refname)", "refs/halvorix/resolved/"});
  auto refused = commit_patch_resolution(f.inputs("diff --git a/gen.txt b/gen.txt\n--- a/gen.txt\n+++ b/gen.txt\n"
                                                  "@@ -1 +1 @@\n-nothing like it\n+x\n"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("git apply"), std::string::npos) << refused.error().to_string();
  // The refs of the two earlier resolutions stay, so the list is compared with the one taken
  // before the call.
  EXPECT_EQ(f.repo.git({"for-each-ref", "--format=%(refname)", "refs/halvorix/resolved/"}), pushed);
}

}  // namespace halvorix::zazo_resolution_commit_test
