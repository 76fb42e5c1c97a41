// The train's reuse of a booked verdict for a commit: the commit's own while
// it holds against the target's tip, else one of the same tree.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/train/train_step.hpp"
#include "service_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::verdict_reuse_test {

using service_test::ServiceTest;

class VerdictReuse : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo = add_repo("acme/app");
    service = start();
    // main: t0 - t1 - t2; the judged commit c sits on t1 (it holds t0 and
    // t1, not t2); d has c's tree on t2.
    t0 = work.commit_files({{"a.txt", std::string("a\n")}}, "t0");
    t1 = work.commit_files({{"b.txt", std::string("b\n")}}, "t1");
    work.git({"checkout", "-q", "-b", "feat"});
    c = work.commit_files({{"c.txt", std::string("c\n")}}, "c");
    work.git({"checkout", "-q", "main"});
    t2 = work.commit_files({{"t.txt", std::string("t\n")}}, "t2");
    tree = work.git({"rev-parse", "feat^{tree}"});
    while (!tree.empty() && tree.back() == '\n') tree.pop_back();
    d = work.git({"commit-tree", tree, "-p", t2, "-m", "d"});
    while (!d.empty() && d.back() == '\n') d.pop_back();
    work.git({"update-ref", "refs/heads/d", d});
    mirror = repo_mirror_path(*service, "acme/app");
    std::filesystem::create_directories(mirror.parent_path());
    ASSERT_EQ(std::system(("git clone -q --mirror " + work.dir().string() + " " + mirror.string()).c_str()), 0);
  }

  core::MoveVerdict verdict(const std::string& commit, const std::string& to_sha, std::string engine) {
    core::MoveVerdict v;
    v.repo = "acme/app";
    v.from = "feat";
    v.to = "main";
    v.head = c;
    v.to_sha = to_sha;
    v.commit = commit;
    v.green = true;
    v.engine = std::move(engine);
    v.config = "cfg";
    v.on = "the merge queue";
    v.tree = tree;
    v.at = 100;
    return v;
  }

  std::optional<core::MoveVerdict> ask(const std::string& to_sha, bool no_tree = false) {
    auto got = verdict_for_commit(*service, repo, mirror, c, "main", to_sha, "cfg", no_tree);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? *got : std::nullopt;
  }

  testing::GitRepo work = testing::GitRepo::init();
  Repo repo;
  std::filesystem::path mirror;
  std::string t0, t1, t2, c, d, tree;
};

TEST_F(VerdictReuse, AnOwnVerdictHoldsWhileTheTargetMovedOnlyByCommitsItHolds) {
  // Judged on t0: the target moved to t1, which c holds.
  ASSERT_TRUE(book_move_verdict(ts(), verdict(c, t0, core::engine_stamp())).has_value());
  auto held = ask(t1);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->to_sha, t0);
  // On t2, which c lacks, it does not hold; nothing else has its tree yet.
  EXPECT_EQ(ask(t2), std::nullopt);
  // Judged on the tip itself: returned as it is.
  ASSERT_TRUE(book_move_verdict(ts(), verdict(c, t2, core::engine_stamp())).has_value());
  held = ask(t2);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->on, "the merge queue");
}

TEST_F(VerdictReuse, ATreeJudgedAsAnotherCommitIsBookedAgainForThisOne) {
  ASSERT_TRUE(book_move_verdict(ts(), verdict(c, t0, core::engine_stamp())).has_value());
  ASSERT_TRUE(book_move_verdict(ts(), verdict(d, t2, core::engine_stamp())).has_value());
  EXPECT_EQ(ask(t2, true), std::nullopt);  // reuse through the tree forbidden
  auto copied = ask(t2);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->commit, c);
  EXPECT_EQ(copied->to_sha, t2);
  EXPECT_EQ(copied->on, "the merge queue (the tree judged as " + d.substr(0, 10) + ")");
  // Booked: the commit's own verdict now answers on t2.
  auto own = read_verdict(ts(), "acme/app", c, "cfg");
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->to_sha, t2);
}

TEST_F(VerdictReuse, AVerdictOfAStaleEngineOrOfTheSameCommitIsNeverReused) {
  // The commit's own verdict on the tip, of an engine that no longer counts.
  ASSERT_TRUE(book_move_verdict(ts(), verdict(c, t2, "stale")).has_value());
  EXPECT_EQ(ask(t2), std::nullopt);
  // The tree's verdict, of a stale engine.
  ASSERT_TRUE(book_move_verdict(ts(), verdict(d, t2, "stale")).has_value());
  EXPECT_EQ(ask(t2), std::nullopt);
  // The tree's latest verdict is the commit's own, judged on t1 (which does
  // not hold on t2): not a reuse either.
  ASSERT_TRUE(book_move_verdict(ts(), verdict(c, t1, core::engine_stamp())).has_value());
  EXPECT_EQ(ask(t2), std::nullopt);
}

}  // namespace halvorix::daemon::verdict_reuse_test
