/*
 * Exercises how a move's edit of its .ci directory is found, described and held back from secrets
 * until somebody entitled approves it. Commits are made on a feature branch over a base, then read
 * either by read_ci_edit with with_recorded_approval, or by owner_approval_step, which also weighs
 * a person's approval and writes or withdraws the record. Two records meet in the store: a
 * person's approval, tied to one head commit, and the approval of a CI change, filed under the git
 * tree of .ci and so valid while that content stays the same. A head must be committed and
 * approved before the step that should find the approval.
 */
#include "daemon/ci_approvals.hpp"

#include <gtest/gtest.h>

#include "config/branch_load.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/owner_approval.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "store/tests/store_fixture.hpp"
#include "testing/git_repo.hpp"

namespace ci_approvals_test {

using namespace halvorix;
using namespace halvorix::daemon;
using Names = std::vector<std::string>;

const char* kFile = "to: main\nchecks: {test: {run: make test}}\n";
// Differs from kFile by one added check and leaves `test` as it was, so the only difference to
// report is "adds leak". The added command prints whether TOKEN is set, not its value.
const char* kWithLeak = "to: main\nchecks: {leak: {run: 'echo ${TOKEN:+set}'}, test: {run: make test}}\n";

class CiApprovalsTest : public store::testing_fixture::TenantStoreTest {
 protected:
  void SetUp() override {
    TenantStoreTest::SetUp();
    repo.commit_files({{".ci/default.yaml", kFile}, {"CODEOWNERS", "/.ci/ @alice\n"}, {"src/a.c", "int a;\n"}});
    // Taken before the branch is made, so it is the commit main and feature share. The CODEOWNERS
    // file belongs to it and is not part of the change.
    base = repo.rev();
    repo.git({"checkout", "-q", "-b", "feature"});
  }

  // Loads afresh on each call with the current `base`, so a test that moves `base` gets the rules
  // that go with it. A failed load marks the test as failed and hands back an empty file, letting
  // the caller go on.
  LoadedBranchFile rules() {
    auto loaded = load_branch_file_at(repo.dir(), "feature", "acme/app", base, "main", config::Event::move());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : LoadedBranchFile{};
  }

  // Three outcomes are kept apart: an error, an empty optional when there is nothing to approve,
  // and a change carrying the approval recorded for its key. Callers therefore check the result
  // first and the optional inside it second.
  Result<std::optional<CiChange>> change_at(const std::string& head, std::string_view target = "main") {
    const LoadedBranchFile r = rules();
    HX_ASSIGN(std::optional<CiEdit> edit,
              read_ci_edit(repo.dir(), base, head, r.where, target, r.text, r.file, config::Event::move()));
    if (!edit) return std::optional<CiChange>{};
    HX_ASSIGN(CiChange change, with_recorded_approval(ts, "acme/app", *edit));
    return std::optional<CiChange>(std::move(change));
  }

  // The head stands for the judged commit too. `now` ends up as the "at" of an approval this step
  // records, which is how a test sees which pass wrote it.
  Result<std::optional<OwnerApprovalView>> step(const std::string& head, uint64_t now = 100,
                                                 const std::string& to = "main") {
    OwnerApprovalInput in;
    in.mirror = repo.dir();
    in.repo = "acme/app";
    in.from = "feature";
    in.to = to;
    in.base = base;
    in.head = head;
    in.judged = head;
    in.rules = rules();
    in.now = now;
    return owner_approval_step(ts, in);
  }

  // Each branch has one approval file, so a later call replaces the earlier person's approval.
  // With `rights` false the approver has to count as an owner; true makes them count whatever the
  // owners, and nullopt leaves the field out of the file. The time 50 differs from the times the
  // steps are given.
  void approve(const std::string& head, const std::string& by, std::optional<bool> rights = false) {
    ASSERT_TRUE(write_approval(ts, MoveApproval{"acme/app", "feature", head, by, 50, rights}));
  }

  halvorix::testing::GitRepo repo = halvorix::testing::GitRepo::init();
  std::string base;
};

TEST_F(CiApprovalsTest, ChangesThatHaveNothingToApprove) {
  // A commit outside .ci/ gives an empty optional, not an error.
  const std::string head = repo.commit_files({{"src/a.c", "int b;\n"}});
  auto none = change_at(head);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  const std::string edit = repo.commit_files({{".ci/default.yaml", kWithLeak}});
  // The same edit that adds a check for main has nothing to approve here, because the branch
  // file's `to` names main and not release.
  auto other_target = change_at(edit, "release");
  ASSERT_TRUE(other_target);
  EXPECT_FALSE(*other_target);
}

TEST_F(CiApprovalsTest, AnAddedCheckIsKeyedByTheCiTreeAndWordedForItsOwners) {
  const std::string head = repo.commit_files({{".ci/default.yaml", kWithLeak}, {".ci/run.sh", "echo\n"}});
  auto change = change_at(head);
  ASSERT_TRUE(change) << change.error().to_string();
  ASSERT_TRUE(*change);
  const CiChange& c = **change;
  EXPECT_EQ(c.gate.adds, (Names{"leak"}));
  // The script counts as a changed path though it adds no check of its own.
  EXPECT_EQ(c.paths, (Names{".ci/default.yaml", ".ci/run.sh"}));
  EXPECT_EQ(c.key, repo.git({"rev-parse", head + ":.ci"}));
  EXPECT_TRUE(ci_change_withholds(c));
  // nullopt means not approved, which words the condition on secrets; a list of names turns the
  // ending into who approved.
  EXPECT_EQ(approval_text(c, {"@alice"}, std::nullopt),
            "changes checks: adds leak; no secrets until approved by a maintainer or @alice");
  EXPECT_EQ(approval_text(c, {}, Names{"alice"}), "changes checks: adds leak; approved by alice");

  // A change of the setup needs an approval; without owners, a maintainer's.
  const std::string setup = repo.commit_files({{".ci/default.yaml", std::string(kWithLeak) + "env: {K: v}\n"}});
  auto changed = change_at(setup);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(approval_text(**changed, {}, std::nullopt),
            "changes checks: adds leak / changes setup (env); needs approval from a maintainer");
}

TEST_F(CiApprovalsTest, ADeletedBranchFileIsComparedAsTheFileInForce) {
  // A nullopt content deletes the file in the commit.
  const std::string head = repo.commit_files({{".ci/default.yaml", std::nullopt}});
  auto change = change_at(head);
  ASSERT_TRUE(change) << change.error().to_string();
  ASSERT_TRUE(*change);
  const config::GatedBranchFile& g = (*change)->gate;
  EXPECT_TRUE(g.adds.empty() && g.removes.empty() && g.changes.empty());
  EXPECT_EQ(g.setup_changes, (Names{".ci/default.yaml"}));  // the deletion itself is a change of setup
  // The check `test` of the base's file stays in force, so deleting the branch file does not drop
  // it.
  EXPECT_EQ(g.effective.checks.size(), 1u);
  EXPECT_FALSE((*change)->key);  // no .ci tree left at the head
}

TEST_F(CiApprovalsTest, PathsAreReadAsTheyAreAndAMoveIntoAnotherTargetHasNothingToApprove) {
  // The name holds UTF-8 bytes, a space and double quotes. By default git prints such a path
  // quoted and escaped, so the test holds that the raw name comes back.
  const std::string head = repo.commit_files({{".ci/default.yaml", kWithLeak}, {".ci/tools/\xc3\xa9t\xc3\xa9 \"x\".sh", "echo\n"}});
  auto changed = changed_ci_paths(repo.dir(), base, head);
  ASSERT_TRUE(changed) << changed.error().to_string();
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[0].path, ".ci/default.yaml");
  EXPECT_EQ((*changed)[1].path, ".ci/tools/\xc3\xa9t\xc3\xa9 \"x\".sh");
  // The branch file in force names main: a move into "release" is not its.
  auto other = step(head, 100, "release");
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_FALSE(*other);
  auto own = step(head);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_TRUE(*own);
}

TEST_F(CiApprovalsTest, WithdrawingWritesNullOnlyOverAnExistingFile) {
  // Withdrawing what was never recorded succeeds and leaves no file behind.
  ASSERT_TRUE(write_ci_approval(ts, "acme/app", "k1", std::nullopt));
  EXPECT_FALSE(has("ci-approvals/acme__app/k1.json"));
  ASSERT_TRUE(write_ci_approval(ts, "acme/app", "k1", CiApproval{{"alice"}, "h", 7}));
  EXPECT_EQ(get("ci-approvals/acme__app/k1.json"), "{\n  \"by\": [\n    \"alice\"\n  ],\n  \"head\": \"h\",\n  \"at\": 7\n}");
  // The file stays and holds null, which reads as no approval and not as an error.
  ASSERT_TRUE(write_ci_approval(ts, "acme/app", "k1", std::nullopt));
  EXPECT_EQ(get("ci-approvals/acme__app/k1.json"), "null");
  auto read = read_ci_approval(ts, "acme/app", "k1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  // A record without its "head" and "at" is an error naming the file; it is not taken for a
  // missing approval.
  put("ci-approvals/acme__app/k2.json", "{\"by\":[]}");
  auto bad = read_ci_approval(ts, "acme/app", "k2");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("ci-approvals/acme__app/k2.json does not read"), std::string::npos);
}

TEST_F(CiApprovalsTest, AnOwnersApprovalHoldsForOneContentOfCi) {
  const std::string head = repo.commit_files({{".ci/default.yaml", kWithLeak}});
  auto unapproved = step(head);
  ASSERT_TRUE(unapproved) << unapproved.error().to_string();
  ASSERT_TRUE(*unapproved);
  EXPECT_FALSE((*unapproved)->found);
  EXPECT_EQ((*unapproved)->owners, (Names{"@alice"}));

  // alice approves this head: recorded once for this .ci tree, whatever the
  // number of passes.
  approve(head, "alice");
  // This pass finds alice's approval and writes the record, stamped with its own time.
  auto approved = step(head, 200);
  ASSERT_TRUE(approved && *approved);
  EXPECT_TRUE((*approved)->found);
  EXPECT_FALSE(ci_change_withholds((*approved)->change));
  EXPECT_EQ((*approved)->text, "changes checks: adds leak; approved by alice");
  const std::string key = repo.git({"rev-parse", head + ":.ci"});
  const std::string recorded = get("ci-approvals/acme__app/" + key + ".json");
  EXPECT_NE(recorded.find("\"at\": 200"), std::string::npos);
  // A later pass leaves the record as it is; had it been written again, it would say 300.
  ASSERT_TRUE(step(head, 300));
  EXPECT_EQ(get("ci-approvals/acme__app/" + key + ".json"), recorded);

  // A commit outside .ci/ keeps the key; one byte more in .ci/ does not.
  const std::string elsewhere = repo.commit_files({{"src/a.c", "int c;\n"}});
  EXPECT_EQ(repo.git({"rev-parse", elsewhere + ":.ci"}), key);
  auto still = change_at(elsewhere);
  ASSERT_TRUE(still && *still);
  EXPECT_TRUE((*still)->approval);
  EXPECT_FALSE(ci_change_withholds(**still));
  ASSERT_TRUE(step(elsewhere, 400));  // nobody approved this head: the record stands
  EXPECT_EQ(get("ci-approvals/acme__app/" + key + ".json"), recorded);
  // The added space changes nothing in the YAML's meaning, but the tree of .ci gets a new hash and
  // with it a new key, under which no approval is recorded.
  const std::string edited = repo.commit_files({{".ci/default.yaml", std::string(kWithLeak) + " "}});
  auto again = change_at(edited);
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((*again)->approval);
  EXPECT_TRUE(ci_change_withholds(**again));
}

TEST_F(CiApprovalsTest, WhoseApprovalCounts) {
  // The change also edits a file under .ci/ that bob owns alone, and adds a
  // CODEOWNERS of its own naming bob, which is not read.
  repo.commit_files({{"CODEOWNERS", "/.ci/ @alice\n/.ci/tools/ @bob\n"}});
  // Moves the base past the new CODEOWNERS, so these owners are the ones in force and not a part
  // of the change.
  base = repo.rev();
  const std::string head = repo.commit_files(
      {{".ci/default.yaml", kWithLeak}, {".ci/tools/x.sh", "x\n"}, {".github/CODEOWNERS", "* @carol\n"}});
  approve(head, "alice");
  auto alice = step(head);
  ASSERT_TRUE(alice && *alice) << (alice ? "" : alice.error().to_string());
  // In CODEOWNERS the last matching pattern wins, so /.ci/tools/ belongs to bob alone. The change
  // needs both owners, since alice covers only default.yaml.
  EXPECT_FALSE((*alice)->found);  // she does not own .ci/tools/x.sh
  EXPECT_EQ((*alice)->owners, (Names{"@alice", "@bob"}));
  // The CODEOWNERS under .github/ in this change gives everything to @carol; if the change's own
  // file were read, her approval would count.
  approve(head, "carol");
  auto carol = step(head);
  ASSERT_TRUE(carol && *carol);
  EXPECT_FALSE((*carol)->found);

  // A holder of rights counts whatever the owners; the login is the one the
  // holder claimed on the forge.
  // Every field of a claim is required.
  put("auth/forge_claims.json", R"({"dana":{"account":"github:9","login":"Dana-GH","id":9,"verified":false}})");
  EXPECT_NE(read_forge_claims(ts).error().to_string().find("missing field `at`"), std::string::npos);
  put("auth/forge_claims.json",
      R"({"dana":{"account":"github:9","login":"Dana-GH","id":9,"verified":false,"at":7}})");
  approve(head, "dana", true);
  auto dana = step(head);
  ASSERT_TRUE(dana && *dana) << (dana ? "" : dana.error().to_string());
  EXPECT_TRUE((*dana)->found);
  // The approval was written by "dana", but the name given out is the login from the claim.
  EXPECT_EQ((*dana)->approvers, (Names{"Dana-GH"}));
  const std::string key = "ci-approvals/acme__app/" + repo.git({"rev-parse", head + ":.ci"}) + ".json";
  EXPECT_TRUE(has(key));

  // An approval that no longer counts is withdrawn.
  approve(head, "bob");
  auto bob = step(head);
  ASSERT_TRUE(bob && *bob);
  EXPECT_FALSE((*bob)->found);
  EXPECT_EQ(get(key), "null");
}

TEST_F(CiApprovalsTest, APersonsApprovalIsOfOneHead) {
  // The heads are plain labels here, as the read only compares the asked head with the stored one.
  // An approval of another head reads as none, not as an error.
  approve("aaa", "alice", std::nullopt);
  EXPECT_EQ(get("approvals/acme__app/feature.json").find("rights"), std::string::npos);
  auto other = read_approval(ts, "acme/app", "feature", "bbb");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto same = read_approval(ts, "acme/app", "feature", "aaa");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->by, "alice");
  // A false is written out, unlike the unset value above, so "has no rights" and "not known" stay
  // apart in the file.
  approve("aaa", "alice", false);
  EXPECT_NE(get("approvals/acme__app/feature.json").find("\"rights\": false"), std::string::npos);
}

}  // namespace ci_approvals_test
