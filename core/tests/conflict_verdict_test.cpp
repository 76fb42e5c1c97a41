/*
 * Follows describe_conflict as it turns one ConflictCase into a verdict: actions to take, status
 * line, longer detail, state, and whether a person is needed. Each test starts from base_case()
 * and changes a field or two between calls. The changes add up, so the order of statements matters
 * and a field must be put back before the next check relies on it.
 */
#include "core/conflict_verdict.hpp"

#include <gtest/gtest.h>

namespace halvorix::core {
namespace {

// With no source files and no mechanical attempt yet, this case asks for an automatic merge. The
// ids are 16 characters long so that their cut to seven in the texts can be seen.
ConflictCase base_case() {
  ConflictCase c;
  c.branch = "feat";
  c.target = "main";
  c.head = "1234567890abcdef";
  c.tip = "abcdef1234567890";
  c.files = {"a.rs", "b.lock", "c.rs"};
  c.agents_on = true;
  return c;
}

TEST(ConflictVerdict, MechanicalOutcomesGiveTheirActionsAndTexts) {
  ConflictCase c = base_case();
  auto v = describe_conflict(c);
  EXPECT_EQ(v.actions, (std::vector<ConflictAction>{{ConflictActionKind::AutoMerge, ""}}));
  EXPECT_EQ(v.status, "auto-merging a.rs, b.lock, c.rs");
  EXPECT_EQ(v.state, StatusState::pending);

  // While the merge runs no action is given, so a second one is not started.
  c.mechanical = MechRunning{};
  EXPECT_TRUE(describe_conflict(c).actions.empty());

  // The action carries the full commit id, while status and detail show only fedcba9.
  c.mechanical = MechSettled{"fedcba9876543210", {"b.lock"}};
  v = describe_conflict(c);
  EXPECT_EQ(v.actions, (std::vector<ConflictAction>{{ConflictActionKind::Push, "fedcba9876543210"}}));
  EXPECT_EQ(v.status, "conflict with main: resolved, pushing fedcba9 \u2014 a.rs, b.lock, c.rs");
  EXPECT_EQ(v.detail,
            "conflicts with main (abcdef1) only where a rule settles it (b.lock): resolved in commit fedcba9; Halvorix "
            "merges main into your branch feat at fedcba9: pull before pushing. It gets the full checks next");

  // The files created on both sides and how each settled file was settled
  // travel with the case; the texts stay those of the settled files.
  ConflictCase told = c;
  told.created = {"c.rs"};
  told.settled = {{"b.lock", "merge_policy target"}};
  const ConflictVerdict same = describe_conflict(told);
  EXPECT_EQ(same.status, v.status);
  EXPECT_EQ(same.detail, v.detail);
  EXPECT_EQ(same.actions, v.actions);

  // A worker on the branch turns the push into a hold, though the settled commit is still there.
  c.worker = "bot";
  EXPECT_EQ(describe_conflict(c).actions, (std::vector<ConflictAction>{{ConflictActionKind::Hold, ""}}));
  c.worker.reset();
  c.test_off_branch = true;
  EXPECT_TRUE(describe_conflict(c).actions.empty());
  c.test_off_branch = false;

  // The resolution exists but may not be pushed, so work is raised and the state turns from
  // pending to red.
  c.push_allowed = false;
  v = describe_conflict(c);
  EXPECT_EQ(v.actions, (std::vector<ConflictAction>{{ConflictActionKind::RaiseWork, ""}}));
  EXPECT_NE(v.detail.find("resolved mechanically, but this repo does not let Halvorix push to change branches"),
            std::string::npos);
  EXPECT_EQ(v.state, StatusState::red);
}

TEST(ConflictVerdict, EscalationFollowsTheAgentsAndTheSourceFiles) {
  ConflictCase c = base_case();
  // Only source files are named in the status. The remaining file, b.lock, appears in the detail
  // as mechanical.
  c.source_files = {"a.rs", "c.rs"};
  auto v = describe_conflict(c);
  EXPECT_EQ(v.status, "source conflict in a.rs, c.rs: needs a fix");
  EXPECT_NE(v.detail.find("a.rs, c.rs (and the mechanical b.lock, settled by rule once these are fixed)"),
            std::string::npos);
  EXPECT_FALSE(v.needs_person);

  c.agents_on = false;
  c.agent_state = AgentOpen{};
  v = describe_conflict(c);
  EXPECT_TRUE(v.needs_person);
  EXPECT_TRUE(v.actions.empty());
  EXPECT_NE(v.detail.find("no agent takes this repo's work"), std::string::npos);

  // agents_on is still false from above; the attempt count is copied into the text.
  c.agent_state = AgentExhausted{3};
  EXPECT_NE(describe_conflict(c).detail.find("3 agent attempts did not resolve it"), std::string::npos);

  // A pushed resolution makes the state pending even with agents switched off.
  c.agent_state = AgentPushed{};
  v = describe_conflict(c);
  EXPECT_EQ(v.status, "conflict with main: an agent pushed a resolution \u2014 a.rs, c.rs");
  EXPECT_EQ(v.state, StatusState::pending);

  // A fork is never pushed to and never gets work raised.
  ConflictCase f = base_case();
  // Same settled commit that gave a push earlier; being a fork alone removes the action.
  f.fork = true;
  f.mechanical = MechSettled{"fedcba9876543210", {"b.lock"}};
  v = describe_conflict(f);
  EXPECT_TRUE(v.actions.empty());
  EXPECT_NE(v.detail.find("a fork's branch is never pushed"), std::string::npos);
}

}  // namespace
}  // namespace halvorix::core
