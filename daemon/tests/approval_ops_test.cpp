// `approve` and `reject` through the op call path: a person's word on one
// head, written where move judging reads it; an agent's token is refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_parts.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

const std::string kHead(40, 'a');

class ApprovalOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-approval-ops");
    ASSERT_EQ(call_as(manager, "repo_add", {{"repo", "o/app"}}).status, 200);
  }
  TokenHolder manager = op_fixture::holder({TokenScope::manage});
  TokenHolder person = op_fixture::holder({TokenScope::operate}, "bea");
  TokenHolder agent = op_fixture::holder({TokenScope::operate, TokenScope::agent}, "bot");
};

TEST(MoveApprovalKey, TheRepoFolderAndTheBranchAsASafeFileName) {
  EXPECT_EQ(move_approval_key("o/app", "feat/x"), "approvals/o__app/feat_x.json");
  EXPECT_EQ(move_approval_key("o/app", "change-001"), "approvals/o__app/change-001.json");
  EXPECT_EQ(move_approval_key("o/app", "..hidden"), "approvals/o__app/hidden.json");
  EXPECT_EQ(move_approval_key("acme/a-very-long-repository-name", "a-very-long-branch-name/with/parts"),
            "approvals/acme__a-very-long-repository-name/a-very-long-branch-name_with_parts.json");
  EXPECT_EQ(move_approval_key("o/app", ""), "approvals/o__app/.json");
}

TEST_F(ApprovalOps, ApproveRecordsTheHeadInLowerCaseWithTheCallersRights) {
  const std::string upper(40, 'A');
  auto a = call_as(manager, "approve", {{"repo", "o/app"}, {"from", "feat/x"}, {"head", upper}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["head"], kHead);
  EXPECT_EQ(a.body["by"], "ann");
  auto stored = read_approval(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->by, "ann");
  EXPECT_EQ((*stored)->rights, true);

  // A person with operate only: no rights; the new approval replaces the last.
  a = call_as(person, "approve", {{"repo", "o/app"}, {"from", "feat/x"}, {"head", std::string(40, 'b')}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  auto second = read_approval(ts(), "o/app", "feat/x", std::string(40, 'b'));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->rights, false);
  stored = read_approval(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored) << "the approval of the older head was replaced";
}

TEST_F(ApprovalOps, ApproveWithoutHeadTakesTheOpenMovesHead) {
  MoveView m;
  m.repo = "o/app";
  m.from = "feat/x";
  m.to = "main";
  m.head = std::string(40, 'c');
  m.state = "green";
  (*service->moves.lock())["o/app"] = {m};
  auto a = call_as(person, "approve", {{"repo", "o/app"}, {"from", "feat/x"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["head"], *m.head);
}

TEST_F(ApprovalOps, RefusalsSayWhy) {
  struct Case {
    TokenHolder who;
    std::string op;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {agent, "approve", {{"repo", "o/app"}, {"from", "x"}, {"head", kHead}},
       "approvals come from people, never an agent's token"},
      {agent, "reject", {{"repo", "o/app"}, {"from", "x"}, {"note", "n"}, {"head", kHead}},
       "rejections come from people, never an agent's token"},
      {person, "approve", {{"repo", "o/app"}, {"from", "x"}, {"head", "abcdef1"}}, "`head` is a full commit id"},
      {person, "approve", {{"repo", "o/app"}, {"from", "x"}, {"head", std::string(40, 'g')}},
       "`head` is a full commit id"},
      {person, "approve", {{"repo", "o/app"}, {"from", "-x"}, {"head", kHead}}, "`-x` is not a branch name"},
      {person, "approve", {{"repo", "o/app"}, {"from", "x"}}, "no move from x in o/app to approve: name its `head`"},
      {person, "reject", {{"repo", "o/app"}, {"from", "x"}, {"note", "fix"}},
       "no move from x in o/app to reject: name its `head`"},
      {person, "reject", {{"repo", "o/app"}, {"from", "x"}, {"note", "   "}, {"head", kHead}},
       "`note` says what to change"},
  };
  for (const Case& c : cases) {
    auto a = call_as(c.who, c.op, c.args);
    EXPECT_EQ(a.status, 400) << c.op << " " << c.args.dump() << ": " << a.body.dump();
    EXPECT_NE(a.body.dump().find(c.error), std::string::npos) << c.error << " vs " << a.body.dump();
  }
  EXPECT_FALSE(*read_approval(ts(), "o/app", "x", kHead));
}

TEST_F(ApprovalOps, RejectKeepsTheTrimmedNote) {
  auto a = call_as(person, "reject", {{"repo", "o/app"}, {"from", "feat/x"}, {"note", "  drop the golden  "},
                                      {"head", kHead}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["note"], "drop the golden");
  auto stored = read_rejection(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->note, "drop the golden");
  EXPECT_EQ((*stored)->by, "bea");
  EXPECT_EQ((*stored)->head, kHead);
}

// A word closed where its removal failed holds "null": no approval, no
// rejection, for every reader; a new word replaces it.
TEST_F(ApprovalOps, AClosedApprovalOrRejectionIsNone) {
  ASSERT_TRUE(seam::store_write(ts(), move_approval_key("o/app", "feat/x"), " null\n"));
  ASSERT_TRUE(seam::store_write(ts(), rejection_key("o/app", "feat/x"), "null"));
  auto approval = read_approval(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(approval) << approval.error().to_string();
  EXPECT_FALSE(*approval);
  auto rejection = read_rejection(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(rejection) << rejection.error().to_string();
  EXPECT_FALSE(*rejection);

  ASSERT_EQ(call_as(person, "approve", {{"repo", "o/app"}, {"from", "feat/x"}, {"head", kHead}}).status, 200);
  approval = read_approval(ts(), "o/app", "feat/x", kHead);
  ASSERT_TRUE(approval && *approval);
  // Anything else that does not read still says so.
  ASSERT_TRUE(seam::store_write(ts(), rejection_key("o/app", "feat/x"), "nul"));
  EXPECT_FALSE(read_rejection(ts(), "o/app", "feat/x", kHead));
}

// `approval_diff`: the patch of each file the approval is of, against the
// merge base with the target, from the repo's mirror; cut at 400 lines a
// file and 2,000 in all.
TEST_F(ApprovalOps, ApprovalDiffShowsTheGuardedFilesCut) {
  auto src = testing::GitRepo::init();
  src.commit_files({{".ci/main.yaml", "checks: {}\n"}, {"src/a.c", "int a;\n"}}, "base");
  src.branch("feat/x");
  src.checkout("feat/x");
  std::string big;
  for (int i = 0; i < 500; ++i) big += "line " + std::to_string(i) + "\n";
  std::map<std::string, std::optional<std::string>> files{
      {".ci/main.yaml", "checks: {ci: {run: make}}\n"}, {"src/a.c", "int b;\n"}};
  for (int f = 0; f < 6; ++f) files["golden/g" + std::to_string(f) + ".txt"] = big;
  const std::string head = src.commit_files(files, "feature");
  src.checkout("main");
  src.commit_files({{"README", "later on main\n"}}, "main moves on");
  const auto mirror = repo_mirror_path(*service, "o/app");
  std::filesystem::create_directories(mirror.parent_path());
  ASSERT_TRUE(testing::run_git_in(mirror.parent_path(), {"clone", "--bare", "-q", src.dir().string(), mirror.string()}).ok());

  MoveView m;
  m.repo = "o/app";
  m.from = "feat/x";
  m.to = "main";
  m.head = head;
  m.state = "waiting";
  Wait wait;
  wait.on = "approval";
  Ask ask;
  ask.head = head;
  for (int f = 0; f < 6; ++f) ask.guarded.push_back("golden/g" + std::to_string(f) + ".txt");
  ask.ci = {".ci/main.yaml", "golden/g0.txt"};
  wait.approval = ask;
  m.wait = wait;
  MoveView other = m;
  other.from = "feat/y";
  other.wait.reset();
  (*service->moves.lock())["o/app"] = {m, other};

  auto a = call_as(person, "approval_diff", {{"repo", "o/app"}, {"from", "feat/x"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["to"], "main");
  EXPECT_EQ(a.body["head"], head);
  ASSERT_EQ(a.body["files"].size(), 7u) << a.body.dump();
  EXPECT_EQ(a.body["files"][0]["path"], ".ci/main.yaml");
  EXPECT_EQ(a.body["files"][0]["cut"], false);
  EXPECT_NE(a.body["files"][0]["patch"].get<std::string>().find("+checks: {ci: {run: make}}"), std::string::npos);
  size_t lines = 0;
  for (const json& f : a.body["files"]) {
    const std::string patch = f["patch"];
    const size_t n = patch.empty() ? 0 : std::count(patch.begin(), patch.end(), '\n') + 1;
    EXPECT_LE(n, 400u) << f["path"];
    lines += n;
    EXPECT_NE(f["path"], "src/a.c");
  }
  EXPECT_EQ(lines, 2000u);
  EXPECT_EQ(a.body["files"][1]["cut"], true);
  EXPECT_EQ(a.body["files"][6]["patch"], "");
  EXPECT_EQ(a.body["files"][6]["cut"], true);

  const std::vector<std::pair<json, std::string>> refused = {
      {{{"repo", "o/app"}, {"from", "feat/y"}}, "feat/y in o/app waits on no approval"},
      {{{"repo", "o/app"}, {"from", "feat/z"}}, "no move from feat/z in o/app"},
      {{{"repo", "o/app"}}, "`from` is required"},
  };
  for (const auto& [args, error] : refused) {
    auto r = call_as(person, "approval_diff", args);
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_NE(r.body.dump().find(error), std::string::npos) << error << " vs " << r.body.dump();
  }
}

// Not an approval op, but read beside them by the people who decide: each
// repo's escalation ladders.
TEST_F(ApprovalOps, LaddersWithoutARepoFileAreTheDefaults) {
  auto a = call_as(person, "ladders");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body.size(), 1u) << a.body.dump();
  EXPECT_EQ(a.body[0]["repo"], "o/app");
  EXPECT_EQ(a.body[0]["to"], "main");
  std::vector<std::string> red, conflict;
  for (const json& r : a.body[0]["red"]) red.push_back(r["name"]);
  for (const json& r : a.body[0]["conflict"]) conflict.push_back(r["name"]);
  EXPECT_EQ(red, (std::vector<std::string>{"fix", "fix", "stalled"}));
  EXPECT_EQ(conflict, (std::vector<std::string>{"rebase", "rebase"}));
  EXPECT_EQ(a.body[0]["red"][0], json::parse(R"({"name":"fix","owner":false,"agent":null,"own_prompt":false,)"
                                             R"("budget":null,"timeout":null})"));
  EXPECT_EQ(call_as(person, "ladders", {{"repo", "o/none"}}).status, 404);
}

}  // namespace
}  // namespace halvorix::daemon
