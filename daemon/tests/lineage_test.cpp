// The lineage of open changes, built from real git histories.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/git_repo.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon::lineage_test {

using testing::GitRepo;

// main: m0 - m1 (tip); a1 off m0, b1 stacked on a1; c1 off m0; merged
// merges a1 and c1; landed is merged into main (m1 descends from it).
struct History {
  GitRepo repo = GitRepo::init();
  std::string m0, a1, b1, c1, merged, landed, m1;

  History() {
    m0 = repo.commit_files({{"base", std::string("0\n")}}, "m0");
    repo.git({"checkout", "-q", "-b", "landed"});
    landed = repo.commit_files({{"landed", std::string("l\n")}}, "landed");
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "m1", "landed"});
    m1 = repo.git({"rev-parse", "HEAD"});
    repo.git({"checkout", "-q", "-b", "a", m0});
    a1 = repo.commit_files({{"a", std::string("a\n")}}, "a1");
    repo.git({"checkout", "-q", "-b", "b"});
    b1 = repo.commit_files({{"b", std::string("b\n")}}, "b1");
    repo.git({"checkout", "-q", "-b", "c", m0});
    c1 = repo.commit_files({{"c", std::string("c\n")}}, "c1");
    repo.git({"checkout", "-q", "-b", "m", a1});
    repo.git({"merge", "-q", "--no-ff", "-m", "merged", "c"});
    merged = repo.git({"rev-parse", "HEAD"});
  }
};

// The refs snapshot is kept while the mirror's ref files stand, and taken
// again after any ref moves: a new branch (deep below refs/heads), a moved
// one, and a packing of the refs.
TEST(MirrorRefsStamp, TheSnapshotIsKeptUntilARefMoves) {
  History h;
  GitRepo bare = h.repo.clone(true);
  const std::filesystem::path mirror = bare.dir();
  auto first = current_mirror_refs(mirror, nullptr);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->stamp.empty());
  EXPECT_EQ(first->heads.at("a"), h.a1);
  EXPECT_EQ(current_mirror_refs(mirror, first), first);

  bare.git({"update-ref", "refs/heads/feat/deep/x", h.b1});
  auto added = current_mirror_refs(mirror, first);
  ASSERT_TRUE(added);
  EXPECT_NE(added, first);
  EXPECT_EQ(added->heads.at("feat/deep/x"), h.b1);
  EXPECT_EQ(current_mirror_refs(mirror, added), added);

  bare.git({"update-ref", "refs/heads/feat/deep/x", h.c1});
  auto moved = current_mirror_refs(mirror, added);
  EXPECT_NE(moved, added);
  EXPECT_EQ(moved->heads.at("feat/deep/x"), h.c1);

  bare.git({"pack-refs", "--all"});
  auto packed = current_mirror_refs(mirror, moved);
  EXPECT_NE(packed, moved);
  EXPECT_EQ(packed->heads, moved->heads);
  EXPECT_EQ(current_mirror_refs(mirror, packed), packed);

  bare.git({"update-ref", "-d", "refs/heads/feat/deep/x"});
  auto gone = current_mirror_refs(mirror, packed);
  EXPECT_NE(gone, packed);
  EXPECT_FALSE(gone->heads.contains("feat/deep/x"));
}

// Asked again with nothing written, a mirror's stamp is the one before; any
// write to its ref files, by git or by hand, also in place or with the
// times set back, or to a folder of them, gives another, and the stamp
// asked again after it is the one a fresh reading of the files gives.
TEST(MirrorRefsStamp, EveryWriteToTheRefFilesChangesTheStamp) {
  History h;
  GitRepo bare = h.repo.clone(true);
  GitRepo twin = h.repo.clone(true);
  const std::filesystem::path mirror = bare.dir();
  const std::filesystem::path ref = mirror / "refs" / "heads" / "a";
  // The same file bytes again, in place: the size and the inode stay.
  const auto rewrite_in_place = [](const std::filesystem::path& path, bool times_back) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes;
    {
      std::ifstream in(path);
      std::getline(in, bytes);
    }
    std::ofstream(path, std::ios::in | std::ios::out) << bytes << "\n";
    if (times_back) {
      const timespec at[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, 0), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
  };
  bare.git({"pack-refs", "--all"});
  bare.git({"update-ref", "refs/heads/a", h.a1});  // loose again
  twin.git({"update-ref", "refs/heads/twin", h.c1});
  const std::vector<std::pair<std::string, std::function<void()>>> writes{
      {"a ref moved by git", [&] { bare.git({"update-ref", "refs/heads/a", h.b1}); }},
      {"a ref in a new folder", [&] { bare.git({"update-ref", "refs/heads/deep/er/x", h.c1}); }},
      {"a ref rewritten in place", [&] { rewrite_in_place(ref, false); }},
      {"a ref rewritten in place, its times set back", [&] { rewrite_in_place(ref, true); }},
      {"a ref's times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, ref.c_str(), nullptr, 0), 0); }},
      {"packed-refs rewritten in place", [&] { rewrite_in_place(mirror / "packed-refs", true); }},
      {"HEAD pointed elsewhere", [&] { bare.git({"symbolic-ref", "HEAD", "refs/heads/b"}); }},
      {"a ref deleted", [&] { bare.git({"update-ref", "-d", "refs/heads/deep/er/x"}); }},
      {"an empty folder made", [&] { std::filesystem::create_directory(mirror / "refs" / "heads" / "empty"); }},
      {"an empty folder removed", [&] { std::filesystem::remove(mirror / "refs" / "heads" / "empty"); }},
      {"the refs folder put back from another mirror",
       [&] {
         std::filesystem::rename(mirror / "refs", mirror / "refs-was");
         std::filesystem::copy(twin.dir() / "refs", mirror / "refs", std::filesystem::copy_options::recursive);
       }},
      {"a ref written in the folder put back",
       [&] { rewrite_in_place(mirror / "refs" / "heads" / "twin", true); }},
  };
  // The files read afresh: the mirror named by a path no stamp was asked of.
  std::filesystem::path alias = mirror;
  const auto fresh_reading = [&] { return mirror_ref_files_stamp(alias /= "."); };
  std::string last = mirror_ref_files_stamp(mirror);
  ASSERT_FALSE(last.empty());
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    ASSERT_EQ(mirror_ref_files_stamp(mirror), last) << "nothing written";
    write();
    const std::string now = mirror_ref_files_stamp(mirror);
    EXPECT_NE(now, last);
    EXPECT_EQ(now, fresh_reading());
    last = now;
  }
}

// Within a round a mirror's stamp is taken once while no child of the
// daemon lives: a ref moved by anything else stays unseen until a child has
// lived (git started and ended, or one still running at the first stamp),
// another round, or no round at all. The test's own git is not the
// daemon's child: it stands for a writer outside.
TEST(MirrorRefsStamp, WithinARoundTheStampStandsUntilAChildLived) {
  History h;
  GitRepo bare = h.repo.clone(true);
  const std::filesystem::path mirror = bare.dir();
  GitRepo other_bare = h.repo.clone(true);
  int n = 0;
  const auto move_ref = [&] { bare.git({"update-ref", fmt::format("refs/heads/outside/{}", ++n), h.b1}); };
  const auto git_child = [&] { ASSERT_TRUE(zazo::hardened_git_text(mirror, {"rev-parse", "HEAD"})); };
  struct Case {
    const char* name;
    std::function<void()> between;  // after the first stamp, before the ref moves
    bool seen;
  };
  const std::vector<Case> cases{
      {"nothing lived", [] {}, false},
      {"git ran", git_child, true},
      {"another mirror was stamped", [&] { (void)mirror_ref_files_stamp(other_bare.dir()); }, true},
  };
  for (const Case& c : cases) {
    MirrorStampRound round;
    const std::string first = mirror_ref_files_stamp(mirror);
    ASSERT_FALSE(first.empty());
    c.between();
    move_ref();
    EXPECT_EQ(mirror_ref_files_stamp(mirror) != first, c.seen) << c.name;
  }
  {
    // A child alive at the first stamp may write after it.
    bound::Command cat;
    cat.program = "cat";
    auto child = bound::start_child(cat, true);
    ASSERT_TRUE(child);
    MirrorStampRound round;
    const std::string first = mirror_ref_files_stamp(mirror);
    move_ref();
    EXPECT_NE(mirror_ref_files_stamp(mirror), first) << "a child was alive";
    ::close(child->stdin_fd);
    (void)bound::wait_child(child->pid);
    for (int fd : {child->stdout_fd, child->stderr_fd}) ::close(fd);
  }
  {
    MirrorStampRound outer;
    const std::string first = mirror_ref_files_stamp(mirror);
    { MirrorStampRound inner; }
    move_ref();
    EXPECT_EQ(mirror_ref_files_stamp(mirror), first) << "an inner round ended the outer one";
  }
  // Outside a round every ask reads the files.
  const std::string first = mirror_ref_files_stamp(mirror);
  move_ref();
  EXPECT_NE(mirror_ref_files_stamp(mirror), first);
}

TEST(Lineage, AnswersFromOneRevList) {
  History h;
  const Lineage l = build_lineage(h.repo.dir(), {h.b1, h.a1, h.c1, h.merged, h.landed, h.a1}, {h.m1});
  struct Case {
    const char* name;
    std::string x, y;
    Ancestry want;
  };
  const std::vector<Case> cases{
      {"stacked: a is under b", h.a1, h.b1, Ancestry::yes},
      {"stacked: b is not under a", h.b1, h.a1, Ancestry::no},
      {"a head is its own ancestor", h.a1, h.a1, Ancestry::yes},
      {"unrelated heads", h.c1, h.b1, Ancestry::no},
      {"a merge holds both parents", h.a1, h.merged, Ancestry::yes},
      {"a merge holds both parents (2)", h.c1, h.merged, Ancestry::yes},
      {"a listed head is no ancestor of a tip", h.b1, h.m1, Ancestry::no},
      {"a head merged into the tip is not listed", h.landed, h.b1, Ancestry::undecided},
      {"a listed head never shows a landed one", h.landed, h.landed, Ancestry::undecided},
      {"a commit that is neither head nor tip", h.a1, h.m0, Ancestry::undecided},
  };
  for (const auto& c : cases) EXPECT_EQ(lineage_is_ancestor(l, c.x, c.y), c.want) << c.name;
  EXPECT_EQ(l.index.size(), 4u);  // a1, b1, c1, merged; landed is reachable from the tip
  EXPECT_EQ(l.boundary.size(), 1u);
}

TEST(Lineage, WithoutTipsEveryCommitOfTheHeadsIsListed) {
  History h;
  const Lineage l = build_lineage(h.repo.dir(), {h.landed, h.b1}, {});
  EXPECT_EQ(l.index.size(), 2u);
  EXPECT_EQ(lineage_is_ancestor(l, h.landed, h.b1), Ancestry::no);
  EXPECT_EQ(lineage_is_ancestor(l, h.landed, h.landed), Ancestry::yes);
}

TEST(Lineage, FewHeadsOrAFailingGitGiveAnEmptyLineage) {
  History h;
  struct Case {
    const char* name;
    std::vector<std::string> heads;
    std::vector<std::string> tips;
  };
  const std::vector<Case> cases{
      {"one head", {h.a1}, {h.m1}},
      {"two changes with one head", {h.a1, h.a1}, {h.m1}},
      {"a head the mirror does not hold", {h.a1, std::string(40, 'e')}, {h.m1}},
      {"a word git would take for an option", {h.a1, "--all"}, {}},
  };
  for (const auto& c : cases) {
    const Lineage l = build_lineage(h.repo.dir(), c.heads, c.tips);
    EXPECT_TRUE(l.index.empty() && l.reach.empty() && l.boundary.empty()) << c.name;
    EXPECT_EQ(lineage_is_ancestor(l, h.a1, h.a1), Ancestry::undecided) << c.name;
  }
}

TEST(Lineage, SixtyFiveHeadsTakeTwoWordsABitset) {
  GitRepo repo = GitRepo::init();
  std::vector<std::string> chain;
  for (int i = 0; i < 65; ++i) chain.push_back(repo.commit_files({{"f", std::to_string(i) + "\n"}}, "c"));
  const Lineage l = build_lineage(repo.dir(), chain, {});
  ASSERT_EQ(l.index.size(), 65u);
  std::vector<std::string> sorted = chain;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(l.index.at(sorted[64]), 64u);
  for (const auto& [head, bits] : l.reach) EXPECT_EQ(bits.size(), 2u);
  // The head numbered 64 is bit 0 of word 1 of every head that holds it.
  const std::string& top = chain.back();
  EXPECT_EQ(l.reach.at(top)[1] & 1u, 1u);
  EXPECT_EQ(lineage_is_ancestor(l, sorted[64], top), Ancestry::yes);
  EXPECT_EQ(lineage_is_ancestor(l, top, chain.front()), Ancestry::no);
  EXPECT_EQ(lineage_is_ancestor(l, chain.front(), top), Ancestry::yes);
}

// Below the tips: every pair of the heads and tips answered as git answers
// it, from one listing down to their common ancestor (m0 here, itself given
// as a head and so an ancestor of every other).
TEST(Lineage, TheDeepLineageAnswersEveryPairAsGitDoes) {
  History h;
  h.repo.git({"checkout", "-q", "-b", "d", h.m1});
  const std::string d1 = h.repo.commit_files({{"d", std::string("d\n")}}, "d1");
  const std::vector<std::string> heads{h.b1, h.a1, h.c1, h.merged, h.landed, d1, h.m0};
  const DeepLineage deep = build_deep_lineage(h.repo.dir(), heads, {h.m1});
  EXPECT_EQ(deep.below.size(), 1u);  // m0, the common ancestor
  std::vector<std::string> all = heads;
  all.push_back(h.m1);
  for (const std::string& x : all)
    for (const std::string& y : all) {
      const bool git = h.repo.run({"merge-base", "--is-ancestor", x, y}).ok();
      EXPECT_EQ(deep_is_ancestor(deep, x, y), git ? Ancestry::yes : Ancestry::no) << x << " of " << y;
    }
  // Neither a head nor a tip: not answered.
  EXPECT_EQ(deep_is_ancestor(deep, h.a1, std::string(40, 'e')), Ancestry::undecided);
  // No common ancestor, or a commit the mirror does not hold: empty.
  EXPECT_TRUE(build_deep_lineage(h.repo.dir(), {h.a1, std::string(40, 'e')}, {}).listed.index.empty());
  EXPECT_EQ(deep_is_ancestor(build_deep_lineage(h.repo.dir(), {h.a1}, {}), h.a1, h.a1), Ancestry::undecided);
}

class LineageCacheTest : public plain_service_test::PlainServiceTest {};

TEST_F(LineageCacheTest, TheCacheKeepsTheLatestLineageOfEachRepo) {
  EXPECT_EQ(cached_ancestry(*service, "acme/app", "x", "x"), Ancestry::undecided);
  auto first = std::make_shared<Lineage>();
  first->index["x"] = 0;
  first->reach["x"] = {1};
  store_lineage(*service, "acme/app", first);
  EXPECT_EQ(cached_ancestry(*service, "acme/app", "x", "x"), Ancestry::yes);
  EXPECT_EQ(cached_ancestry(*service, "acme/other", "x", "x"), Ancestry::undecided);
  store_lineage(*service, "acme/app", std::make_shared<Lineage>());
  EXPECT_EQ(cached_ancestry(*service, "acme/app", "x", "x"), Ancestry::undecided);
}

TEST_F(LineageCacheTest, TheAncestryQuestionAsksTheLineageBeforeGit) {
  History h;
  store_lineage(*service, "acme/app",
                std::make_shared<const Lineage>(build_lineage(h.repo.dir(), {h.a1, h.b1, h.c1}, {h.m1})));
  // A folder without git: only the lineage can answer yes.
  const auto nowhere = h.repo.dir() / "no-mirror";
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", nowhere, h.a1, h.b1));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", nowhere, h.b1, h.a1));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/other", nowhere, h.a1, h.b1));
  // Undecided by the lineage (m0 is neither head nor tip): git answers.
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", h.repo.dir(), h.m0, h.b1));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", h.repo.dir(), h.b1, h.m0));
}

TEST_F(LineageCacheTest, HeadsMergedIntoATargetAreAnsweredTogetherNotPairByPair) {
  History h;
  h.repo.git({"checkout", "-q", "-b", "d", h.m1});
  const std::string d1 = h.repo.commit_files({{"d", std::string("d\n")}}, "d1");
  store_lineage(*service, "acme/app",
                std::make_shared<const Lineage>(build_lineage(h.repo.dir(), {h.landed, h.a1, d1}, {h.m1})));
  // The first question the lineage leaves open lists below the tip once...
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", h.repo.dir(), h.landed, d1));
  // ...and the others are answered from that listing, with no git to ask.
  const auto nowhere = h.repo.dir() / "no-mirror";
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", nowhere, h.landed, h.a1));
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", nowhere, h.m1, d1));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", nowhere, d1, h.m1));
  // New heads or tips: a new listing, once.
  store_lineage(*service, "acme/app",
                std::make_shared<const Lineage>(build_lineage(h.repo.dir(), {h.landed, h.c1}, {h.m1})));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", h.repo.dir(), h.landed, h.c1));
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", nowhere, h.landed, h.m1));
}

}  // namespace halvorix::daemon::lineage_test
