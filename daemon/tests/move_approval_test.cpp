// Move judging's approvals against the fake GitHub and real git: a branch
// file that asks for review approval has the forge asked once the checks
// passed (before that the cached answer alone speaks), a failing forge call
// fails the move's judging, a green move waits on "approval" with its `Ask`
// and a person's rejection at this head, and the forge's approval, cached per
// change, lets it go.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_parts.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::move_approval_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

constexpr const char* kApproveFile = "to: main\napprove: true\nchecks:\n  lint: {run: make lint}\n";

class MoveApprovalTest : public RepoPassFixture {
 protected:
  std::optional<core::Waiting> pass() { return repo_pass(*service, repo("acme/app")); }
  MoveView move(const std::string& from) { return stored_move("acme/app", from).value(); }
  size_t review_reads(uint64_t number) {
    return gh.count("GET", fmt::format("repos/acme/app/pulls/{}/reviews", number));
  }
  std::optional<std::string> cached(uint64_t number) {
    auto cache = repo_tables(*service).approval_cache.lock();
    auto it = cache->find({"acme/app", number});
    return it == cache->end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

TEST_F(MoveApprovalTest, TheForgesReviewApprovalIsAskedOnceChecksPassedAndCachedPerChange) {
  Remote& r = add_repo("acme/app");
  r.work.commit_files({{".ci/default.yaml", std::string(kApproveFile)}}, "ask for approval");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  const std::string head = push_branch("acme/app", "good");
  const uint64_t number = open_pull("acme/app", "good");
  start();

  // No verdict yet: the cache alone answers, and the forge is not asked.
  ASSERT_EQ(pass(), std::nullopt);
  const MoveView waiting = move("good");
  EXPECT_EQ(waiting.state, "queued");
  EXPECT_EQ(review_reads(number), 0u);
  const std::string judged = judged_commit(waiting);
  ASSERT_FALSE(judged.empty());

  // The checks pass.
  MoveVerdict v = verdict_under("acme/app", "good", head, judged, kApproveFile);
  v.green = true;
  v.checks = {{"lint", "green"}};
  ASSERT_TRUE(book_move_verdict(ts(), v).has_value());

  // A forge that fails to answer fails the move's judging, and the repo
  // step shows the move in error.
  gh.answer_next("GET", fmt::format("repos/acme/app/pulls/{}/reviews", number), 500, R"({"message":"boom"})");
  (void)pass();
  EXPECT_EQ(move("good").state, "error");
  EXPECT_EQ(review_reads(number), 1u);

  // Asked again once it answers: not approved, so the green move waits for
  // the approval, with what it asks of a person.
  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(review_reads(number), 2u);
  MoveView green = move("good");
  EXPECT_EQ(green.state, "green");
  EXPECT_EQ(green.why, "waiting for approval");
  ASSERT_TRUE(green.wait.has_value());
  EXPECT_EQ(green.wait->on, "approval");
  EXPECT_EQ(green.wait->detail, "waiting for approval");
  ASSERT_TRUE(green.wait->approval.has_value());
  EXPECT_EQ(green.wait->approval->head, head);
  EXPECT_TRUE(green.wait->approval->review);
  EXPECT_TRUE(green.wait->approval->guarded.empty());
  EXPECT_FALSE(green.wait->approval->rejected.has_value());
  EXPECT_EQ(cached(number), std::nullopt);

  // A person turns it down at this head: the wait and the sentence say who
  // and why; a rejection of another head says nothing.
  Rejection old{"acme/app", "good", std::string(40, 'a'), "carol", 1, "old head"};
  ASSERT_TRUE(write_rejection(ts(), old).has_value());
  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(move("good").why, "waiting for approval");
  Rejection no{"acme/app", "good", head, "bob", core::now_unix_secs(), "needs a test"};
  ASSERT_TRUE(write_rejection(ts(), no).has_value());
  ASSERT_EQ(pass(), std::nullopt);
  green = move("good");
  const std::string said = "waiting for approval; rejected at this head by bob: needs a test";
  EXPECT_EQ(green.why, said);
  ASSERT_TRUE(green.wait.has_value());
  EXPECT_EQ(green.wait->detail, said);
  ASSERT_TRUE(green.wait->approval && green.wait->approval->rejected);
  EXPECT_EQ(green.wait->approval->rejected->by, "bob");

  // The forge's reviewer approves: cached for the change at this head, and
  // the move goes on into its train and lands.
  gh.add_review("acme/app", number, {"dana", "APPROVED", head, false});
  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(cached(number), head);
  const MoveView landed = move("good");
  EXPECT_EQ(landed.state, "landed") << landed.why;
  EXPECT_EQ(r.bare.rev("main"), judged);
}

}  // namespace halvorix::daemon::move_approval_test
