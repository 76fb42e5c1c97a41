/*
 * Checks which changed paths of a move count as guarded, and how a person's approval of them is
 * asked for and looked up. The first test needs no store: the target's branch file, the change's
 * own text of it and the changed paths go in, and the guarded and rule paths come out. The second
 * runs on a tenant store, where a guard becomes a stored question and an approval is then sought
 * for one head. Its steps build on each other, as later checks read what earlier ones stored.
 */
#include "daemon/service/moves/guard.hpp"

#include <gtest/gtest.h>

#include "config/branch_load.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/questions.hpp"
#include "store/tests/store_fixture.hpp"

namespace guard_test {

using namespace halvorix;
using namespace halvorix::daemon;
using Names = std::vector<std::string>;

// A parse failure marks the test as failed but does not stop it, so an empty file is returned
// instead of reading a value that is not there.
config::BranchFile read(std::string_view text) {
  auto f = config::parse_branch_file(text);
  EXPECT_TRUE(f) << f.error().to_string();
  return f ? *f : config::BranchFile{};
}

const char* kTarget = "to: main\nguarded: [deploy/**]\nchecks: {lint: {run: x, rules: [lint.toml]}}\n";

TEST(Guard, GuardedAndRulePathsOfAMove) {
  const config::BranchFile target = read(kTarget);
  const Names changed{".ci/main.yaml", "src/a.c", "deploy/k8s.yaml", "lint.toml", "t/goldens/x", "ui/a.snap"};
  // The change's own file drops `guarded`: `.ci/**` and goldens stay built in, deploy/ goes.
  auto own = guard_of_paths(target, "to: main\nchecks: {lint: {run: x}}\n", changed);
  ASSERT_TRUE(own) << own.error().to_string();
  // The change's own text names no rules either, so lint.toml is missing here and appears only
  // among the rules.
  EXPECT_EQ(own->guarded, (Names{".ci/main.yaml", "t/goldens/x", "ui/a.snap"}));
  EXPECT_EQ(own->rules, (Names{"lint.toml"}));  // the rules are always the target's
  // A file that does not parse: the target's globs.
  auto broken = guard_of_paths(target, "to: [main", changed);
  ASSERT_TRUE(broken);
  // Falling back to the target brings back deploy/ and the rule file, so breaking the file does
  // not loosen the guard.
  EXPECT_EQ(broken->guarded, (Names{".ci/main.yaml", "deploy/k8s.yaml", "lint.toml", "t/goldens/x", "ui/a.snap"}));
  auto bad = match_path_globs({"a"}, {"[a"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("`[a` is not a path glob"), std::string::npos) << bad.error().to_string();
}

class GuardStoreTest : public store::testing_fixture::TenantStoreTest {};

TEST_F(GuardStoreTest, OneQuestionPerHeadAndAnApprovalOfOneHead) {
  const Guard guard{{".ci/main.yaml", "lint.toml"}, {"lint.toml"}};
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(ask_guard_approval(ts, "acme/app", "fix", "main", head, guard, 10));
  // Asking again for the same head succeeds but leaves the first question as it was, with its time
  // of 10.
  ASSERT_TRUE(ask_guard_approval(ts, "acme/app", "fix", "main", head, guard, 20));
  auto asked = list_questions(ts);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 1u);
  const Question& q = asked->front();
  EXPECT_EQ(q.id, guard_question_id("acme/app", "fix", head));
  EXPECT_TRUE(q.id.starts_with("q-guard-"));
  EXPECT_EQ(q.id.size(), 8u + 16u);
  EXPECT_EQ(q.asked_by, "halvorix");
  EXPECT_EQ(q.at, 10u);
  EXPECT_EQ(q.question,
            "fix at 0123456789ab changes guarded paths (.ci/main.yaml, lint.toml). A person approves it (`approve`) to "
            "let it merge into main: the approval accepts its rule files, and it is judged again with them.");
  // Without rule files the text ends after the merge and says nothing of judging again.
  EXPECT_EQ(guard_question_text("fix", head, "main", Guard{{".ci/main.yaml"}, {}}),
            "fix at 0123456789ab changes guarded paths (.ci/main.yaml). A person approves it (`approve`) to let it "
            "merge into main.");
  ASSERT_TRUE(ask_guard_approval(ts, "acme/app", "fix", "main", "fedcba", guard, 30));
  EXPECT_EQ(list_questions(ts)->size(), 2u);  // a new push asks again

  EXPECT_FALSE(head_approved(ts, "acme/app", "fix", head));
  ASSERT_TRUE(write_approval(ts, MoveApproval{"acme/app", "fix", "old", "alice", 5, true}));
  EXPECT_FALSE(head_approved(ts, "acme/app", "fix", head));  // an earlier head's approval
  ASSERT_TRUE(write_approval(ts, MoveApproval{"acme/app", "fix", head, "alice", 6, true}));
  EXPECT_TRUE(head_approved(ts, "acme/app", "fix", head));
  // The file is named by repo and change, not by head. Once it cannot be parsed it counts as no
  // approval, though the head was approved a moment ago.
  put("approvals/acme__app/fix.json", "{");
  EXPECT_FALSE(head_approved(ts, "acme/app", "fix", head));
}

}  // namespace guard_test
