// The changes a landing carried, and promotion judging, with real git and the
// fake GitHub.

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "base/digest.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/promotion_judging.hpp"
#include "daemon/tests/landing_fixture.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::landing_test {
namespace {

// Checks what landing a commit does to the other open changes it holds, and how a red or green
// verdict on a promotion branch is judged. The landing tests make branches with `change`, fill in
// tested commits with `build_prefixes`, list the open changes on the service, land, and then read
// back the moots, the stopped job and the pull requests on the fake. The promotion tests
// hand-build verdicts and pass them to `judge_promotion`. Its record stays in the service between
// calls, so the order of verdicts decides the outcome: red then red is held, red then green is
// flaky.
OpenChange open_of(const LandingEntry& e, std::string to = "main", bool fork = false) {
  OpenChange c;
  c.change = e.change;
  c.change.base = std::move(to);
  c.change.cross_repo = fork;
  return c;
}

TEST_F(LandingTest, ALandingMakesTheChangesItCarriedMootAndClosesTheSupersededOnes) {
  LandingEntry early = change("early", {{"early.txt", std::string("e\n")}});
  // Branched from `early`, so its head has early's head as an ancestor, and landing `top` carries
  // `early` without naming it.
  LandingEntry top = change("top", {{"top.txt", std::string("t\n")}}, "early");
  LandingEntry forked = change("forked", {{"f.txt", std::string("f\n")}});
  LandingEntry side = change("side", {{"side.txt", std::string("s\n")}});
  LandingEntry elsewhere = change("elsewhere", {{"x.txt", std::string("x\n")}});
  // `top` holds `early`; the landed commit will hold `forked` and `elsewhere` too.
  std::vector<LandingEntry> batch = {top};
  build_prefixes(batch, base);
  {
    // The merges go onto the tested commit itself, so `forked` and `elsewhere` become ancestors of
    // what lands without being batch entries. The files differ, so neither merge conflicts and
    // std::get finds a merged result.
    auto merged = zazo::merge_with_own_identity(mirror(), batch[0].commit, forked.head);
    auto again = zazo::merge_with_own_identity(mirror(), std::get<zazo::MergeMerged>(*merged).commit, elsewhere.head);
    batch[0].commit = std::get<zazo::MergeMerged>(*again).commit;
  }
  (*repo_tables(*service).listed_changes.lock())[kRepo] = {open_of(early), open_of(top), open_of(forked, "main", true),
                                                           open_of(side), open_of(elsewhere, "release")};
  set_promotion_branches(*service, kRepo, {"main", "release"});
  // `early` and `forked` were superseded by `top` before.
  for (const LandingEntry* e : {&early, &forked})
    (*service->moots.lock())[{kRepo, e->change.head}] =
        Moot{kRepo, e->change.number, e->change.head, e->head, top.change.number, "top", "carries", 1, {}, false, 0, 0};
  // A job still judging `early`; the landing has to stop it, because `early` is already on main by
  // then.
  JobEntry job;
  job.repo = kRepo;
  job.move = "early";
  job.run_id = 7;
  (*service->jobs.lock())[7] = job;

  // Lower bound for the job's cancel time, taken before the call that stops it.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "top"));

  auto moots = *service->moots.lock();
  ASSERT_TRUE(moots.contains({kRepo, "early"}));
  // Moots are keyed by repo and head branch. The record for `early` was seeded with "carries", so
  // reading "landed" here shows the landing replaced it rather than keeping the older one.
  const Moot& m = moots.at({kRepo, "early"});
  EXPECT_EQ(m.how, "landed");
  EXPECT_EQ(m.by, top.change.number);
  // Made from the label given to `land_change` and the target: "top" and "main" give "top into
  // main".
  EXPECT_EQ(m.by_from, "top into main");
  // The stopped job is written down as its move and run id, here `early` and 7.
  EXPECT_EQ(m.killed, (std::vector<std::string>{"early run 7"}));
  {
    const JobEntry stopped = service->jobs.lock()->at(7);
    // `top` was the second pull request opened, hence #2.
    EXPECT_EQ(*stopped.stop_text, "merged with #2");
    // The stop says which landing carried it, from the start of the call.
    EXPECT_EQ(stopped.superseded_by,
              (core::SupersededBy{core::SupersessionCause::push, fmt::format("top into main at {}", batch[0].commit)}));
    ASSERT_TRUE(stopped.cancelled_at);
    EXPECT_GE(*stopped.cancelled_at, before);
  }
  EXPECT_FALSE(moots.contains({kRepo, "top"}));        // the landed change itself
  EXPECT_FALSE(moots.contains({kRepo, "side"}));       // not in the landed commit
  EXPECT_FALSE(moots.contains({kRepo, "elsewhere"}));  // stacked on another target
  // A change from a fork gets the same moot as the others; the difference shows only in its pull
  // request, which is checked below.
  EXPECT_EQ(moots.at({kRepo, "forked"}).how, "landed");
  // Closed: the superseded change, not the fork.
  EXPECT_EQ(gh.pull(kRepo, early.change.number)->state, "closed");
  EXPECT_EQ(gh.comments(kRepo, early.change.number),
            (std::vector<std::string>{fmt::format("Halvorix: closed, superseded by #{}. Its head is part of {}, which "
                                                  "merged into the target.",
                                                  top.change.number, batch[0].commit)}));
  EXPECT_EQ(gh.pull(kRepo, forked.change.number)->state, "open");
}

// With two changes in the batch no single number can stand for the landing, so the records lean on
// the label instead.
TEST_F(LandingTest, ABatchLandingRecordsItsChangesByTheBatchLabel) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  // The second prefix is built on the first, so the commit that lands holds both heads.
  build_prefixes(batch, base);
  (*repo_tables(*service).listed_changes.lock())[kRepo] = {open_of(batch[0]), open_of(batch[1])};
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  auto moots = *service->moots.lock();
  for (const char* from : {"one", "two"}) {
    ASSERT_TRUE(moots.contains({kRepo, from})) << from;
    // Zero means no single change did it; compare the lone landing of `top`, where this was its
    // number.
    EXPECT_EQ(moots.at({kRepo, from}).by, 0u);
    EXPECT_EQ(moots.at({kRepo, from}).by_from, "batch #1, #2 into main");
    // With `by` at zero the reason is worded from `by_from`, not as "merged with #N".
    EXPECT_EQ(superseded_reason(moots.at({kRepo, from})), "merged with batch #1, #2 into main");
  }
  EXPECT_EQ(gh.pull(kRepo, 1)->state, "open");  // nothing closed by this call
}

// A carried change saves the check minutes of its branch file's checks, by
// their recent durations: none when its head was judged anyway, and a head's
// minutes are counted once.
TEST_F(LandingTest, ALandingCountsTheCheckMinutesItsCarriedChangesSave) {
  // The config commit becomes the new base before the changes are made, so that both branches hold
  // the file naming the three checks.
  base = work.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n"
                                                             "  test: {run: 'true'}\n  docs: {run: 'true'}\n")}},
                           "config");
  work.git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/main"});
  // The fake keeps its own idea of a branch's tip, so a push straight to the bare repository has
  // to be told to it as well.
  gh.set_branch(kRepo, "main", base);
  sync();
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  (*repo_tables(*service).listed_changes.lock())[kRepo] = {open_of(batch[0]), open_of(batch[1])};
  // lint: 61 s, 2 minutes; test: 10 minutes; docs: never timed.
  ASSERT_TRUE(store::record_duration(ts(), hashed_run_key(kRepo, "main", "lint"), 61).has_value());
  // 600 seconds are exactly 10 minutes, while the 61 seconds of lint round up to 2.
  ASSERT_TRUE(store::record_duration(ts(), hashed_run_key(kRepo, "main", "test"), 600).has_value());
  // `two` has a green verdict of its head by this engine.
  auto file = load_branch_file_at(mirror(), "two", kRepo, base, "main", config::Event::move());
  ASSERT_TRUE(file) << file.error().to_string();
  core::MoveVerdict v;
  v.repo = kRepo;
  v.from = "two";
  v.to = "main";
  v.head = batch[1].head;
  v.commit = batch[1].head;
  // The digest comes from the branch file as loaded for `two` on this base, so the verdict belongs
  // to the same checks the landing would count.
  v.config = *branch_file_digest(file->file);
  v.green = true;
  v.engine = core::engine_stamp();
  v.at = core::now_unix_secs();
  ASSERT_TRUE(book_move_verdict(ts(), v));

  // Called directly, without a landing: the batch's last commit holds both heads, which is what
  // makes both changes count as carried.
  moot_landed(*service, repo, "main", batch[1].commit, "batch #1, #2");
  // 2 for lint, 10 for test and nothing for docs, which has no recorded duration.
  EXPECT_EQ(service->moots.lock()->at({kRepo, "one"}).saved_minutes, 12u);
  // `two` already has its verdict, so its checks had run and the landing saved none of them.
  EXPECT_EQ(service->moots.lock()->at({kRepo, "two"}).saved_minutes, 0u);
  // Landed again (its record forgotten): the head's minutes were counted.
  service->moots.lock()->clear();
  moot_landed(*service, repo, "main", batch[1].commit, "batch #1, #2");
  // Clearing the moots does not bring the 12 minutes back: that this head was counted is
  // remembered outside the moots.
  EXPECT_EQ(service->moots.lock()->at({kRepo, "one"}).saved_minutes, 0u);
}

// ---- promotion judging ------------------------------------------------------------

class PromotionTest : public LandingTest {
 protected:
  // The parent's set-up comes first, since `change` needs the bare repository, the client and the
  // mirror it prepares.
  void SetUp() override {
    LandingTest::SetUp();
    staging = change("staging", {{"s.txt", std::string("s\n")}});
    sync();
  }
  // A verdict on staging's head. `at` sets one run apart from the next for the same head, which is
  // how the tests say "judged again"; a red one also carries a work item naming the failed test
  // `style`.
  core::MoveVerdict verdict(bool green, uint64_t at) const {
    core::MoveVerdict v;
    v.repo = kRepo;
    v.from = "staging";
    v.to = "main";
    v.head = staging.head;
    v.commit = staging.head;
    v.green = green;
    v.checks = {{"lint", green ? "green" : "red"}};
    v.at = at;
    if (!green) {
      core::WorkItem item;
      item.check = "lint";
      item.excerpt = "lint: style";
      item.failed = {"style"};
      v.items = {item};
    }
    return v;
  }
  // Reads main's tip from the bare repository when called, so a test that moves main must do so
  // first. `repo` points at the fixture's own member.
  PromotionInputs inputs() const {
    PromotionInputs in;
    in.repo = &repo;
    in.mirror = mirror();
    in.forge = client.get();
    in.from = "staging";
    in.to = "main";
    in.tip = staging.head;
    in.target_tip = bare_rev("refs/heads/main");
    in.change = staging.change.number;
    return in;
  }
  LandingEntry staging;
};

// Main has a commit that staging lacks, so the red cannot be put down to what main already holds
// and ends up classed as new.
TEST_F(PromotionTest, ARedWithNoFlakeHistoryRunsOnceMoreThenIsHeldAsNew) {
  // The target moved on: the source branch does not hold its tip.
  work.commit_files({{"m.txt", std::string("m\n")}}, "main moves");
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  sync();
  auto in = inputs();
  in.latest = verdict(false, 100);
  auto first = judge_promotion(*service, in);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(std::holds_alternative<PromotionRerun>(*first));
  // "lint (style)" joins the check with the failed test from the verdict's work item, and the head
  // is cut to 10 characters.
  EXPECT_EQ(std::get<PromotionRerun>(*first).text,
            fmt::format("failed at {} on lint (style): running again, re-run 1 of 1 (a red is confirmed before anyone "
                        "is told)",
                        staging.head.substr(0, 10)));
  // Same head, later time: this counts as the result of the one re-run, so the red is now
  // confirmed.
  in.latest = verdict(false, 200);
  auto second = judge_promotion(*service, in);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<PromotionHeld>(*second));
  EXPECT_EQ(std::get<PromotionHeld>(*second).text, "red and new on main: lint after 1 re-run(s); held, its work item is out");
  auto record = read_promotion(*service, kRepo, "staging");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->klass, "new");
  // The record keeps the failed tests by name, not just the check, which lets a later pass name
  // what was flaky.
  EXPECT_EQ(record->tests, (std::vector<std::string>{"style"}));
  // Judged: later reds repeat the line.
  auto third = judge_promotion(*service, in);
  ASSERT_TRUE(third && std::holds_alternative<PromotionHeld>(*third));
}

// Main has not moved since staging was branched from it, so staging holds its tip; that alone
// turns the same two reds from "new" into "debt".
TEST_F(PromotionTest, ARedOnABranchThatHoldsTheTargetIsDebt) {
  auto in = inputs();
  in.latest = verdict(false, 100);
  ASSERT_TRUE(judge_promotion(*service, in));
  in.latest = verdict(false, 200);
  auto held = judge_promotion(*service, in);
  ASSERT_TRUE(held && std::holds_alternative<PromotionHeld>(*held));
  EXPECT_EQ(std::get<PromotionHeld>(*held).text,
            "red on staging too: lint after 1 re-run(s); its culprit is not attributed yet; an `us` item went to the "
            "repo's developers");
  // The work item's key is made from the source branch and the check, `staging` and `lint`.
  auto work = read_open_work(ts(), kRepo, "debt/staging/lint");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->whose, core::Whose::us);
  // The first 22 characters are exactly the phrase, so whatever follows it in the excerpt is left
  // open.
  EXPECT_EQ((*work)->items.at(0).excerpt.substr(0, 22), "culprit not attributed");
  EXPECT_EQ(read_promotion(*service, kRepo, "staging")->klass, "debt");
}

TEST_F(PromotionTest, TheRedVerdictsOwnCulpritIsTakenWhateverItSays) {
  auto in = inputs();
  in.latest = verdict(false, 100);
  ASSERT_TRUE(judge_promotion(*service, in));
  in.latest = verdict(false, 200);
  // Set on the second red only, the one that gets the promotion held; its text takes the place of
  // "its culprit is not attributed yet".
  in.latest->culprit = "#7 fix-style, tested alone";
  auto held = judge_promotion(*service, in);
  ASSERT_TRUE(held && std::holds_alternative<PromotionHeld>(*held));
  EXPECT_EQ(std::get<PromotionHeld>(*held).text,
            "red on staging too: lint after 1 re-run(s); #7 fix-style, tested alone; an `us` item went to the "
            "repo's developers");
  auto record = read_promotion(*service, kRepo, "staging");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->culprit, "#7 fix-style, tested alone");
  // The culprit came as words with no commit, so none is recorded.
  EXPECT_EQ(record->culprit_sha, std::nullopt);
}

TEST_F(PromotionTest, APassOnARerunIsFlakyAndToldOnceOnTheChangeRequest) {
  auto in = inputs();
  in.latest = verdict(false, 100);
  ASSERT_TRUE(judge_promotion(*service, in));
  in.latest = verdict(true, 200);
  // The passing verdict is given twice, as the latest one and as the green one; the earlier red is
  // known only from the record.
  in.green = verdict(true, 200);
  auto green = judge_promotion(*service, in);
  ASSERT_TRUE(green) << green.error().to_string();
  // Nothing is held or run again: the flake is noted on the side while the promotion goes on.
  EXPECT_TRUE(std::holds_alternative<PromotionNothing>(*green));
  auto record = read_promotion(*service, kRepo, "staging");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->klass, "flaky");
  EXPECT_EQ(record->line, "passed on rerun: flaky style (re-run 1 of 1)");
  EXPECT_TRUE(record->told);
  // The comment is the record's line with the name put in front and a full stop added.
  EXPECT_EQ(gh.comments(kRepo, staging.change.number),
            (std::vector<std::string>{"Halvorix: passed on rerun: flaky style (re-run 1 of 1)."}));
  auto pull = gh.pull(kRepo, staging.change.number);
  EXPECT_NE(std::ranges::find(pull->labels, "passed-on-rerun"), pull->labels.end());
  // Keyed by the slug of the failed test, `style`, not by the check `lint`.
  auto work = read_open_work(ts(), kRepo, "flake/style");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->whose, core::Whose::grey);
  EXPECT_EQ((*work)->items.at(0).check, "flake: style");
  // Told once.
  ASSERT_TRUE(judge_promotion(*service, in));
  // Judging the same inputs again still finds one comment, because the record has `told` set.
  EXPECT_EQ(gh.comments(kRepo, staging.change.number).size(), 1u);
}

// `a/b` and `a_b` come out alike once the slash is replaced, so the name alone cannot keep their
// records apart.
TEST_F(PromotionTest, TwoReposWithOneSafeNameKeepTheirOwnRecords) {
  Promo a;
  a.repo = "a/b";
  a.from = "staging";
  a.line = "of a/b";
  Promo b = a;
  b.repo = "a_b";
  b.line = "of a_b";
  save_promotion(*service, a);
  save_promotion(*service, b);
  EXPECT_EQ(read_promotion(*service, "a/b", "staging")->line, "of a/b");
  EXPECT_EQ(read_promotion(*service, "a_b", "staging")->line, "of a_b");
  auto loaded = load_promotion(*service, "a_b", "staging");
  ASSERT_TRUE(loaded);
  // The record's name ends with the first 8 hex digits of the SHA-256 of the full repo name, which
  // differ for the two.
  EXPECT_TRUE(loaded->first.ends_with(fmt::format("-{}.json", base::sha256_hex("a_b").substr(0, 8))));
}

TEST(FlakeSlug, LowerCaseWordsJoinedBySingleHyphens) {
  EXPECT_EQ(flake_slug("Lint [Style] Check"), "lint-style-check");
  // Hyphens at both ends are dropped and the two spaces become one hyphen.
  EXPECT_EQ(flake_slug("--a  B--"), "a-b");
  // A long name is cut: 70 characters in, 60 out.
  EXPECT_EQ(flake_slug(std::string(70, 'x')).size(), 60u);
}

}  // namespace
}  // namespace halvorix::daemon::landing_test
