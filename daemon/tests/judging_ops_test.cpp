// Small operations of the judging: run keys and digests, a target that moved
// on, tests that did not run here, whole-scope records, expected processor
// use, the fail-fast note and status posts with retries.

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "config/branch_load.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "store/series.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::judging_ops_test {

TEST(JudgingOps, RunKeysAndDigests) {
  const std::string key = hashed_run_key("acme/app", "main", "unit");
  // A run key is the check's name, two dashes and 16 hex digits, so it stays readable while repo
  // and branch are folded into the digest.
  ASSERT_EQ(key.size(), std::string("unit--").size() + 16);
  EXPECT_TRUE(key.starts_with("unit--"));
  // The explicit length is needed because the text holds zero bytes, at which a plain C string
  // would end: 8 + 1 + 4 + 1 + 4 = 18.
  EXPECT_EQ(key, "unit--" + base::sha256_hex(std::string("acme/app\0main\0unit", 18)).substr(0, 16));
  EXPECT_NE(key, hashed_run_key("acme/app", "dev", "unit"));
  // Joined without a separator, "acme/ap" with "pmain" and "acme/app" with "main" would be the
  // same text. The zero byte between the parts keeps their keys apart.
  EXPECT_NE(key, hashed_run_key("acme/ap", "pmain", "unit"));

  // The same settings in another layout, with comments, give the same digest.
  auto a = config::parse_branch_file("to: main\nchecks:\n  unit: {run: make test}\n");
  auto b = config::parse_branch_file("# ours\nchecks:\n  unit:\n    run: make test\nto: main\n");
  auto c = config::parse_branch_file("to: main\nchecks:\n  unit: {run: make check}\n");
  // The parsed files are dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*branch_file_digest(*a), *branch_file_digest(*b));
  EXPECT_NE(*branch_file_digest(*a), *branch_file_digest(*c));
  EXPECT_EQ(branch_file_digest(*a)->size(), 64u);
}

TEST(JudgingOps, AMergeBaseThatMovedOn) {
  auto repo = testing::GitRepo::init();
  const std::string base = repo.commit_files({{"a", std::string("1\n")}}, "base");
  repo.git({"checkout", "-q", "-b", "change"});
  const std::string head = repo.commit_files({{"c", std::string("1\n")}}, "change");
  repo.git({"checkout", "-q", "main"});
  // The target gains a commit of its own beside the change. The two histories still part at
  // `base`, so no moved merge base is reported.
  const std::string moved = repo.commit_files({{"a", std::string("2\n")}}, "target moved");
  EXPECT_EQ(moved_merge_base(repo.dir(), "main", base, head), std::nullopt);  // the base is still the merge base

  // Merge the change's history into the target: the merge base moves to head.
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", "change"});
  repo.git({"checkout", "-q", "change"});
  // The merge made `head` an ancestor of main, and this commit sits on top of `head`. The newest
  // commit the two share is therefore `head`, no longer `base`.
  const std::string head2 = repo.commit_files({{"c", std::string("2\n")}}, "more");
  EXPECT_EQ(moved_merge_base(repo.dir(), "main", base, head2), head);

  // A rewritten target: the judged base is no ancestor of the new one.
  repo.git({"checkout", "-q", "--orphan", "rewritten"});
  const std::string other = repo.commit_files({{"z", std::string("z\n")}}, "unrelated");
  // Git refuses to force a branch that is checked out. This works because the checkout is on
  // "rewritten" by now.
  repo.git({"branch", "-f", "main", other});
  EXPECT_EQ(moved_merge_base(repo.dir(), "main", base, head2), std::nullopt);
  // A branch that does not exist gives nullopt too. That answer thus covers a base that still
  // holds, a rewritten target and a missing one, and a caller cannot tell which it was.
  EXPECT_EQ(moved_merge_base(repo.dir(), "missing", base, head2), std::nullopt);
}

TEST(JudgingOps, TestsThatDidNotRunHere) {
  // The other run passed three tests, a, b and c. The names wanted below are those of them that
  // this run's output does not show.
  const std::string other = "PASS [0.1s] app::a\nPASS [0.2s] app::b\nPASS [0.3s] app::c\nSummary [1s] 3 tests run\n";
  struct Case {
    const char* name;
    std::string here;
    std::set<std::string> want;
  };
  // Names are reported only when the output here shows that tests were run. A compile error shows
  // none, so nothing is listed, while a summary of 0 tests lists all three. A failed test did run,
  // so only app::c is missing in the second case.
  const std::vector<Case> cases{
      {"only a compile error", "error[E0425]: cannot find value `x`\n", {}},
      {"one passed, one failed", "PASS [0.1s] app::a\nFAIL [0.2s] app::b\n", {"app::c"}},
      {"a summary alone", "Summary [0s] 0 tests run\n", {"app::a", "app::b", "app::c"}},
      {"everything ran", other, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tests_not_run_here(other, c.here), c.want) << c.name;
}

class WholeScopeTest : public plain_service_test::PlainServiceTest {};

TEST_F(WholeScopeTest, RecordsHoldForTheirCommitOrWhenLearned) {
  EXPECT_FALSE(whole_scope_holds(ts(), "main", "unit", "c1"));
  // The last argument decides what is stored. With 2 the record is tied to its commit, so it holds
  // for c1 and not for c2.
  ASSERT_TRUE(record_whole_scope(ts(), "main", "unit", "c1", 2).has_value());
  EXPECT_EQ(read_key(whole_scope_key("main", "unit")), R"({"commit":"c1","learned":false})");
  EXPECT_TRUE(whole_scope_holds(ts(), "main", "unit", "c1"));
  EXPECT_FALSE(whole_scope_holds(ts(), "main", "unit", "c2"));
  EXPECT_FALSE(whole_scope_holds(ts(), "dev", "unit", "c1"));
  // With 1 the same commit is recorded as learned, and the record then holds for any commit asked
  // about, here c2.
  ASSERT_TRUE(record_whole_scope(ts(), "main", "unit", "c1", 1).has_value());
  EXPECT_TRUE(whole_scope_holds(ts(), "main", "unit", "c2"));
  // With 0 the key is removed altogether, so no record is left behind that says false.
  ASSERT_TRUE(record_whole_scope(ts(), "main", "unit", "c1", 0).has_value());
  EXPECT_FALSE(has_key(whole_scope_key("main", "unit")));
  EXPECT_TRUE(whole_scope_key("main", "unit").starts_with("scope/whole/"));
  // A record that cannot be parsed counts as no record: the answer is false and nothing is thrown.
  write_key(whole_scope_key("main", "unit"), "{broken");
  EXPECT_FALSE(whole_scope_holds(ts(), "main", "unit", "c1"));
}

TEST_F(WholeScopeTest, ExpectedProcessorUseFallsBackStepByStep) {
  EXPECT_EQ(expected_cpu_use(ts(), "acme/app", "main", "unit"), std::nullopt);
  // The samples go in from the least to the most specific, so each one must override the answer
  // before it. Recording the run key's sample first would hide both fallbacks.
  ASSERT_TRUE(store::record_cpu_sample(ts(), "e2e", 6.0).has_value());
  EXPECT_EQ(expected_cpu_use(ts(), "acme/app", "main", "unit"), 6.0);  // the tenant's samples as a whole
  // The tenant now has samples of 6.0 and 2.0. An answer of exactly 2.0 shows that the check's own
  // name is preferred to the tenant's samples taken together.
  ASSERT_TRUE(store::record_cpu_sample(ts(), "unit", 2.0).has_value());
  EXPECT_EQ(expected_cpu_use(ts(), "acme/app", "main", "unit"), 2.0);  // by the check's name
  // The check's name alone is shared between repos and branches, while the run key belongs to one
  // repo and branch, so its sample wins over the 2.0.
  ASSERT_TRUE(store::record_cpu_sample(ts(), hashed_run_key("acme/app", "main", "unit"), 4.0).has_value());
  EXPECT_EQ(expected_cpu_use(ts(), "acme/app", "main", "unit"), 4.0);  // by its run key
}

TEST(JudgingOps, FailFastNotes) {
  EXPECT_EQ(fail_fast_note("unit", {}, true),
            "✗ unit: the check result is red whatever the rest says; starting nothing more that cannot change it");
  // The flag selects the reason given for the checks that still run: true explains them by the
  // complete red, false by their `always` mark. With an empty list, as above, no such reason is
  // added.
  EXPECT_EQ(fail_fast_note("unit", {"lint", "e2e"}, true),
            "✗ unit: the check result is red whatever the rest says; lint, e2e still run, though they cannot change "
            "it: a complete red names every red of the move in this round (`complete_red: false` stops them)");
  EXPECT_EQ(fail_fast_note("unit", {"docs"}, false),
            "✗ unit: the check result is red whatever the rest says; starting nothing more that cannot change it but "
            "docs, marked `always` (run to collect their full results)");
}

TEST(JudgingOps, StatusPostsAreRetriedButNotARefusal) {
  testing::FakeGitHub gh;
  gh.add_repo("acme/app");
  auto client =
      forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()), nullptr);
  const std::string sha(40, 'a');
  // Two pauses allow three attempts at most, the first one and one more after each pause.
  const std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
  const std::string path = "repos/acme/app/statuses/" + sha;

  // One 502 is queued for each of the three attempts, so the retries run out and the last failure
  // is returned.
  for (int i = 0; i < 3; ++i) gh.answer_next("POST", path, 502, R"({"message":"Bad Gateway"})");
  auto failed = set_status_with_retries(*client, "acme/app", sha, forge::StatusState::pending, "judging", {}, pauses);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(gh.count("POST", path), 3u);

  // The count of posts starts again from zero, so that each part counts only its own attempts.
  gh.clear_requests();
  // Only the first attempt meets the 502. The second gets the fake's normal answer, which makes
  // two posts.
  gh.answer_next("POST", path, 502, R"({"message":"Bad Gateway"})");
  EXPECT_TRUE(set_status_with_retries(*client, "acme/app", sha, forge::StatusState::success, "ok", {}, pauses));
  EXPECT_EQ(gh.count("POST", path), 2u);

  gh.clear_requests();
  // The refusal is queued only once, so a second attempt would have met the normal answer. The
  // failed result and the single post show that a 422 is not retried.
  gh.answer_next("POST", path, 422, R"({"message":"Validation Failed"})");
  auto refused = set_status_with_retries(*client, "acme/app", sha, forge::StatusState::failure, "red", {}, pauses);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("422"), std::string::npos);
  EXPECT_EQ(gh.count("POST", path), 1u);
}

}  // namespace halvorix::daemon::judging_ops_test
