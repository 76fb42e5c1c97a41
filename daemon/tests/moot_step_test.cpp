// The moot step in a repo's pass, against the fake GitHub and real git: a
// change whose head another change's head contains is superseded by it (not
// judged on its own, its status naming the superseder), and is released with
// a status saying why once its superseder closes; a paused repo loses its
// moot records.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/moot_step.hpp"
#include "repo_pass_fixture.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::moot_step_test {

using repo_pass_test::RepoPassFixture;

class MootStepTest : public RepoPassFixture {
 protected:
  MoveView move_of(const std::string& from) {
    for (MoveView& m : stored_moves("acme/app"))
      if (m.from == from) return m;
    ADD_FAILURE() << "no move of " << from;
    return {};
  }
  std::string last_status(const std::string& sha) {
    auto all = gh.statuses("acme/app", sha);
    return all.empty() ? std::string() : all.back().description;
  }
};

TEST_F(MootStepTest, AChangeAnotherContainsIsSupersededUntilItCloses) {
  add_repo("acme/app");
  const std::string base_head = push_branch("acme/app", "base-work");
  const std::string top_head = push_branch("acme/app", "top-work", "", "base-work");
  const uint64_t inner = open_pull("acme/app", "base-work");
  const uint64_t outer = open_pull("acme/app", "top-work");
  // lint takes a little over 2 minutes: the verdict saves 3 check minutes.
  ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "lint"), 125.5).has_value());
  start();

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const std::string reason =
      fmt::format("superseded by #{}: its head contains this one; tested and merged with it", outer);
  MoveView m = move_of("base-work");
  EXPECT_EQ(m.state, "superseded");
  EXPECT_EQ(m.why, reason);
  EXPECT_EQ(last_status(base_head), reason);
  auto record = moot_record_for(*service, "acme/app", "base-work", base_head);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->number, inner);
  EXPECT_EQ(record->by, outer);
  EXPECT_EQ(record->how, "contains");
  EXPECT_EQ(record->saved_minutes, 3u);
  EXPECT_NE(move_of("top-work").state, "superseded");
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "top-work", top_head).has_value());

  // The superseder closes: the change is released and judged on its own.
  ASSERT_TRUE(forge->close_change("acme/app", outer, "not now").has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
  const std::string note = fmt::format("released from #{}: it is closed", outer);
  EXPECT_EQ(released_note_for(*service, "acme/app", "base-work", base_head), std::optional<std::string>(note));
  // Its own judging says its head's status now.
  EXPECT_NE(last_status(base_head), reason);
  EXPECT_NE(move_of("base-work").state, "superseded");
}

TEST_F(MootStepTest, APausedRepoLosesItsMootRecords) {
  add_repo("acme/app");
  const std::string base_head = push_branch("acme/app", "base-work");
  push_branch("acme/app", "top-work", "", "base-work");
  open_pull("acme/app", "base-work");
  open_pull("acme/app", "top-work");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_TRUE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
  Repo paused = repo("acme/app");
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt).has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
}

}  // namespace halvorix::daemon::moot_step_test
