// The conflict table's own rules: claims, retries, job names, the texts of
// settled files, stalled attempts, and the target's history since a base.

#include <gtest/gtest.h>

#include <memory>

#include "daemon/service/conflicts/attempt.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/conflicts/conflict_work.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/service/conflicts/target_history.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "zazo/git_runner.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::conflicts {
namespace {

ConflictEntry entry_at(uint64_t seen) {
  ConflictEntry e;
  e.head = "1111111111111111";
  e.onto = "2222222222222222";
  e.to = "main";
  e.seen = seen;
  e.since = seen;
  return e;
}

TEST(ConflictTable, AClaimHoldsOnlyForItsHeadTipAndRetryTime) {
  ConflictTable table;
  (*table.entries.lock())[{"acme/app", "feat"}] = entry_at(1000);
  auto [ok1, id1] = claim_attempt(table, "acme/app", "feat", "1111111111111111", "2222222222222222", 1000);
  EXPECT_TRUE(ok1);
  EXPECT_EQ(id1, 1u);
  // Another tip: not claimed, and the id is spent all the same.
  auto [ok2, id2] = claim_attempt(table, "acme/app", "feat", "1111111111111111", "3333", 1000);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(id2, 2u);
  {
    auto entries = table.entries.lock();
    ConflictEntry& e = entries->at({"acme/app", "feat"});
    EXPECT_EQ(e.attempt, Attempt(Running{}));
    EXPECT_EQ(e.attempt_id, 1u);
    // An infrastructure failure 30 s after the entry was made: tried again.
    fold_retry(e, "no answer", 1030, 600, 30);
    EXPECT_EQ(e.attempt, Attempt(Untried{}));
    EXPECT_EQ(e.retry_at, 1060u);
    EXPECT_EQ(e.infra, "no answer");
  }
  EXPECT_FALSE(claim_attempt(table, "acme/app", "feat", "1111111111111111", "2222222222222222", 1059).first);
  EXPECT_TRUE(claim_attempt(table, "acme/app", "feat", "1111111111111111", "2222222222222222", 1060).first);
  // Past the limit it fails for good.
  ConflictEntry late = entry_at(1000);
  fold_retry(late, "no answer", 1600, 600, 30);
  EXPECT_EQ(late.attempt, Attempt(Failed{"compute did not run it within 600 s: no answer"}));
  EXPECT_TRUE(late.timed_out);
}

TEST(ConflictTable, JobNamesAndSettledTexts) {
  const std::string name = attempt_job_name("acme/app", "feat/\xC3\xA4-1", "0123456789abcdef", "fedcba9876543210");
  EXPECT_TRUE(name.find("-feat___1-") != std::string::npos) << name;
  EXPECT_TRUE(name.ends_with("-0123456789ab-fedcba987654")) << name;

  EXPECT_EQ(how_text("merge_policy target", "main", "feat"), "took main's side (feat's hunks dropped)");
  EXPECT_EQ(how_text("merge_policy  ours ", "main", "feat"), "kept feat's side (main's hunks dropped)");
  EXPECT_EQ(how_text("merge_policy union", "main", "feat"), "kept both sides' lines");
  EXPECT_EQ(how_text("merge_policy driver lockfile", "main", "feat"), "merged by the repo's driver lockfile");
  EXPECT_EQ(how_text("rust items", "main", "feat"), std::nullopt);
  EXPECT_EQ(policy_dropped_files({{"a", "merge_policy target"}, {"b", "merge_policy union"}, {"c", "merge_policy ours"}}),
            (std::vector<std::string>{"a", "c"}));
}

TEST(ConflictTable, StalledAttemptsShowFromTwoMinutesAndGivenUpOnes) {
  ConflictTable table;
  {
    auto entries = table.entries.lock();
    ConflictEntry a = entry_at(1000);
    a.attempt = Running{};
    (*entries)[{"acme/app", "a"}] = a;
    ConflictEntry b = entry_at(1000);
    b.attempt = Failed{"it did not finish within 600 s"};
    b.timed_out = true;
    (*entries)[{"acme/app", "b"}] = b;
  }
  auto rows = stalled_attempts(table, 1119);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "the attempt on 1111111 was given up after 119 s and handed on");
  rows = stalled_attempts(table, 1120);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "the attempt on 1111111 has been Running for 120 s");
}

// The target's merge attributes, asked of a bare repo: the listed paths in
// one run, any other path on its own; only a driver name counts.
TEST(ConflictTable, MergeAttributesOfTheTargetsCommit) {
  auto work = testing::GitRepo::init();
  const std::string commit = work.commit_files(
      {{".gitattributes", std::string("*.lock merge=lockfile\nplain.txt merge\noff.txt -merge\n"
                                      "\"with space.lock\" merge=spaced\n")},
       {"a.lock", std::string("x\n")},
       {"plain.txt", std::string("x\n")}},
      "attributes");
  auto bare = work.clone(true);
  const std::vector<std::string> listed = {"a.lock", "plain.txt", "off.txt", "src/none.c", "with space.lock"};
  auto lookup = merge_attr_at(bare.dir(), commit, listed);
  EXPECT_EQ(lookup("a.lock"), std::optional<std::string>("lockfile"));
  EXPECT_EQ(lookup("with space.lock"), std::optional<std::string>("spaced"));
  for (const char* none : {"plain.txt", "off.txt", "src/none.c"}) EXPECT_EQ(lookup(none), std::nullopt) << none;
  // A path not asked for up front, and a lookup made without a list.
  EXPECT_EQ(lookup("deep/b.lock"), std::optional<std::string>("lockfile"));
  EXPECT_EQ(merge_attr_at(bare.dir(), commit)("c.lock"), std::optional<std::string>("lockfile"));
  // A commit git does not have gives none.
  EXPECT_EQ(merge_attr_at(bare.dir(), std::string(40, 'f'), listed)("a.lock"), std::nullopt);
}

class TargetHistoryTest : public repo_pass_test::RepoPassFixture {};

TEST_F(TargetHistoryTest, LandingsAccountForTheirCommitsAndDirectPushesAreNamed) {
  service_test::Remote& r = add_repo("acme/app");
  const std::string base = r.work.rev();
  // A landing that fast-forwarded two commits, then a direct push.
  r.work.commit_files({{"x.txt", std::string("1\n")}}, "one");
  const std::string landed = r.work.commit_files({{"x.txt", std::string("2\n")}}, "two");
  const std::string direct = r.work.commit_files({{"x.txt", std::string("3\n")}}, "three");
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch("acme/app", "main", direct);
  start();
  ASSERT_TRUE(seam::store_append(
      ts(), "goal/landed-2026-01-01.ndjson",
      fmt::format(R"({{"repo":"acme/app","to":"main","change":7,"head":"{}","commit":"{}","at":5,"green":0,"before":"{}","title":"seven","intent":"more x"}})",
                  landed, landed, base)));
  const auto mirror = r.bare.dir();
  auto causes = target_history(*service, "acme/app", mirror, "main", base, direct, {"x.txt"});
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0].change, 7u);
  EXPECT_EQ(causes[0].title, "seven");
  EXPECT_EQ(causes[0].files, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(causes[1].change, std::nullopt);
  EXPECT_TRUE(causes[1].title.starts_with("commit " + direct.substr(0, 12) + " by ")) << causes[1].title;
  EXPECT_TRUE(causes[1].title.ends_with(": three")) << causes[1].title;
  // Files nobody touched, or an empty range, give nothing.
  EXPECT_TRUE(target_history(*service, "acme/app", mirror, "main", base, direct, {"README"}).empty());
  // A file name is taken as it stands, never as a pattern matching x.txt.
  EXPECT_TRUE(target_history(*service, "acme/app", mirror, "main", base, direct, {"x*"}).empty());
  EXPECT_TRUE(target_history(*service, "acme/app", mirror, "main", base, direct, {"x.tx?"}).empty());
  EXPECT_TRUE(target_history(*service, "acme/app", mirror, "main", direct, direct, {}).empty());
}

TEST_F(TargetHistoryTest, MovedOnTakesTheMergeBaseTheJudgingAlreadyFound) {
  service_test::Remote& r = add_repo("acme/app");
  r.work.git({"checkout", "-q", "-b", "side"});
  const std::string head = r.work.commit_files({{"y.txt", std::string("y\n")}}, "side");
  r.work.git({"checkout", "-q", "-"});
  const std::string tip = r.work.commit_files({{"x.txt", std::string("3\n")}}, "three");
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
  start();
  // The mirror never got the change's head, so git there finds no base; the
  // judging found it where the head was.
  const auto mirror = r.bare.dir();
  ASSERT_FALSE(zazo::run_git(mirror, {"merge-base", tip, head}));
  ASSERT_TRUE(cached_merge_base(r.work.dir(), tip, head));

  const Repo repo = *find_repo(ts(), "acme/app").value();
  const seam::TenantStore store = ts();
  ConflictContext ctx;
  ctx.service = service.get();
  ctx.repo = &repo;
  ctx.mirror = mirror;
  ctx.store = &store;
  ctx.from = "side";
  ctx.to = "main";
  ctx.head = head;
  ctx.onto = tip;
  ctx.files = {"x.txt"};
  const std::vector<core::Cause>& list = moved_on(ctx);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].title.ends_with(": three")) << list[0].title;
}

}  // namespace
}  // namespace halvorix::daemon::conflicts
