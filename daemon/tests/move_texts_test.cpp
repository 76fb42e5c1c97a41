/*
 * Pins the exact wording of what a merge queue says about a move, from joining a line to merging,
 * failing or being removed. Most tests pass literal values to text functions and compare whole
 * strings, so a change of one word or blank fails here. The texts build on each other: the batch
 * explanation ends the queued sentence, the testing summary goes into the batch sentence, and
 * state words are translated inside longer ones. Only the last test needs the store: it writes
 * check results first, then lets red_summary find them through the keys in a verdict.
 */
#include "daemon/service/train/move_texts.hpp"

#include <gtest/gtest.h>

#include "daemon/tests/plain_service_fixture.hpp"
#include "store/outcome.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::move_texts_test {

using plain_service_test::PlainServiceTest;

TEST(MoveTexts, WordsAndPhases) {
  // An empty state reads like "asked". A word outside the table comes back unchanged, as
  // "preparing" does, and so does "Red" further down, because the match is by exact case.
  const std::vector<std::pair<std::string, std::string>> words = {
      {"red", "failed"},
      {"green", "passed"},
      {"asked", "requested"},
      {"", "requested"},
      {"judging", "checks running"},
      {"not started", "not started yet"},
      {"waiting to start", "checks start shortly"},
      {"waiting for compute", "waiting for a machine"},
      {"blocked by the target", "blocked by the target branch's own failure"},
      {"preparing", "preparing"}};
  for (const auto& [word, shown] : words) EXPECT_EQ(train_state_text(word), shown) << word;
  // The flag changes the outcome for a draft: false is ejected, true is batched. A red entry is
  // ejected even with the flag true.
  EXPECT_EQ(train_entry_class("red", true), "ejected");
  EXPECT_EQ(train_entry_class("draft", false), "ejected");
  EXPECT_EQ(train_entry_class("draft", true), "batched");
  EXPECT_EQ(train_entry_class("landing", true), "batched");
  EXPECT_EQ(train_entry_class("bisect", true), "bisecting");
  EXPECT_EQ(train_entry_class("compute", true), "queued");
  EXPECT_EQ(train_state_text("Red"), "Red");
  EXPECT_EQ(prs_count_text(0), "0 PRs");
  EXPECT_EQ(prs_count_text(1), "1 PR");
  EXPECT_EQ(prs_count_text(3), "3 PRs");
  // The text brings its own comma, so a caller can append it as it is, and an unknown time adds
  // nothing. Minutes round up: 60 seconds is 1 minute and 61 is already 2.
  EXPECT_EQ(time_left_text(std::nullopt), "");
  EXPECT_EQ(time_left_text(59), ", under a minute left");
  EXPECT_EQ(time_left_text(60), ", about 1 min left");
  EXPECT_EQ(time_left_text(61), ", about 2 min left");
  using Names = std::vector<std::string>;
  // Three names are shown and the rest counted, so four names end in "+1 more" and exactly three
  // have no tail.
  EXPECT_EQ(names_text(Names{"a", "b", "c", "d"}), "a, b, c +1 more");
  EXPECT_EQ(names_text(Names{"a", "b", "c", "d", "e"}), "a, b, c +2 more");
  EXPECT_EQ(names_text(Names{"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(names_text(Names{"a", "b"}), "a, b");
}

// Counts choose the wording: a batch of 1 speaks of the move's own checks, a batch of 3 of passing
// together.
TEST(MoveTexts, SituationTexts) {
  EXPECT_EQ(landed_text("main", 1), "Merged into main from the merge queue: its checks passed.");
  EXPECT_EQ(landed_text("main", 3), "Merged into main from the merge queue: a batch of 3 passed its checks together.");
  // The last argument is the state of the move's own test against main. None means there is no
  // such test because it conflicts with main itself; a state is put through the same table as
  // above, so "judging" reads "checks running".
  EXPECT_EQ(conflicting_text("main", {12, 15}, std::nullopt),
            "Blocked in the merge queue for main: conflicts with #12, #15 ahead of it (it also conflicts with main "
            "itself). It merges once rebased onto them, or after they merge.");
  EXPECT_EQ(conflicting_text("main", {12}, std::string("judging")),
            "Blocked in the merge queue for main: conflicts with #12 ahead of it (tested on its own against main: "
            "checks running). It merges once rebased onto them, or after they merge.");
  // Commits and batch names are cut to ten characters; a shorter one, such as abc below, is shown
  // whole.
  EXPECT_EQ(contained_text("main", "0123456789abcdef"),
            "already in main at 0123456789: nothing left to judge or land");
  EXPECT_EQ(landing_pending_text("main", 2, "refused: rules"),
            "Checks passed in the merge queue for main (a batch of 2), not merged yet: refused: rules");
  // A reason gets "failed: " in front unless it already starts with "waits: " or "refused: ", so a
  // wait or a refusal is not reported as a failure.
  EXPECT_EQ(landing_reason_shown("the merge did not go through"), "failed: the merge did not go through");
  EXPECT_EQ(landing_reason_shown("waits: the forge"), "waits: the forge");
  EXPECT_EQ(landing_reason_shown("refused: a review is wanted"), "refused: a review is wanted");
  // Only the two words with their colon and blank are shown as they are.
  EXPECT_EQ(landing_reason_shown("waiting for the forge"), "failed: waiting for the forge");
  EXPECT_EQ(landing_reason_shown("refused:rules"), "failed: refused:rules");
  // The first move of a batch blocked by the target, then the third.
  EXPECT_EQ(blocked_by_target_text("main", {"lint", "test"}, 1, "abcdef0123456789"),
            "blocked by target: main is red on lint, test. Tested on its own in batch abcdef0123, every failure it "
            "names is main's own; it is tested again once main is fixed.");
  EXPECT_NE(blocked_by_target_text("main", {"lint"}, 3, "abc").find("Tested with the 2 ahead in batch abc,"),
            std::string::npos);
  // The place counts from 1 and the sentence tells how many are ahead, so place 1 gives 0.
  EXPECT_EQ(lone_red_text("main", 1, ""),
            "Failed in the merge queue for main: checks fail with this PR merged on top of the 0 ahead. It leaves the "
            "merge queue once they merge.");
  EXPECT_EQ(behind_red_text("main", 7, "test (not judged on main)"),
            "Blocked in the merge queue for main: PR #7 ahead of you fails (test (not judged on main)). Waiting for it "
            "to leave the merge queue; this PR is then tested again without it.");
  // The range starts at 0 and ends at 3 but is shown as positions 1 to 3: the start is counted
  // from zero and shown one higher, the end as it is. The attribution sentence is made by its own
  // function and set in whole, and the last member is the raw state, shown as "failed".
  BisectText b{"main", 0, 3, "", {2, 3}, 0, attribution_failed_sentence("git failed"), std::string("red")};
  EXPECT_EQ(bisect_text(b),
            "Finding the failing PR in the merge queue for main: a batch with the PRs at positions 1 to 3 fails; the "
            "suspects are #2 #3. Testing 1 smaller batches at once, and each suspect PR on its own. degraded: found "
            "by bisection alone because attribution failed (git failed) This PR merges with the part that passes. "
            "This PR on its own: failed.");
  // The empty state at the end is shown as "requested", by the same rule as in the table of words.
  EXPECT_EQ(removed_text("main", "the failing batch names a.rs, which only this PR changes", ""),
            "Removed from the merge queue for main: the failing batch names a.rs, which only this PR changes. Testing "
            "it on its own against main: requested. It rejoins the merge queue once it passes on its own.");
  EXPECT_EQ(tested_together_status("main"), "In the merge queue for main: tested together with the PRs ahead");
}

TEST(MoveTexts, BatchExplanationAndQueuedBehindNestedBatches) {
  BatchSizing fresh;
  // Even a size of 0 is told as batches of 1, and with no history the assumed 80% is named as
  // such.
  fresh.batch = 0;
  EXPECT_EQ(batch_explanation(fresh),
            "batches of 1 from an assumed 80% pass rate (nothing has merged or failed in this merge queue yet)");
  // The rate mixes what was measured with a start of 3.2 passes in 4, which is the assumed 80%: (2
  // + 3.2) / (4 + 4) = 5.2 / 8 = 65%. The entry whose size equals the batch leads, the others
  // follow in brackets, and each expectation is rounded to one decimal, so 1.84 reads 1.8 and 0.65
  // reads 0.7.
  BatchSizing sizing{3, (2 + 3.2) / (4 + 4.0), 2, 2, {{3, 1.84}, {1, 0.65}, {6, 1.2}}, std::nullopt};
  const std::string explanation = batch_explanation(sizing);
  EXPECT_EQ(explanation,
            "batches of 3 from an estimated 65% pass rate (2 merged, 2 failed, on an assumed 80% to start): 3 at a "
            "time expect 1.8 merges per round of checks (against 1 at a time expect 0.7 merges per round of checks, "
            "6 at a time expect 1.2 merges per round of checks)");
  // A reason for being degraded replaces the whole explanation, figures included.
  BatchSizing degraded;
  degraded.degraded = "its measured pass rate could not be read (denied)";
  EXPECT_EQ(batch_explanation(degraded),
            "degraded: batch of 1 because its measured pass rate could not be read (denied)");
  // Two or more batches are called nested and one is not. Without an expected pass, as in the
  // second call, the brackets hold only the depth.
  const std::string queued = queued_text({"main", 5, 6, 2, 4, 0.42, explanation});
  EXPECT_TRUE(queued.starts_with("In the merge queue for main: 5 of 6; queued behind 2 nested batches being tested "
                                 "(the deepest holds 4, expected pass 42%); it joins a batch as they merge; batches of 3"))
      << queued;
  EXPECT_NE(queued_text({"main", 2, 2, 1, 1, std::nullopt, "x"}).find("queued behind 1 batch being tested (the deepest "
                                                                      "holds 1)"),
            std::string::npos);
  // The halves come apart so that a caller can put text around them; the second starts with its
  // own semicolon and is empty when nothing is queued behind. A second argument above 0 gives "on
  // its own", whatever the size.
  EXPECT_EQ(testing_summary(3, 0, 0.5, 2), (std::pair<std::string, std::string>{
                                               "testing 3 together (expected pass 50%)", "; 2 more queued behind"}));
  EXPECT_EQ(testing_summary(3, 2, std::nullopt, 0), (std::pair<std::string, std::string>{"testing it on its own", ""}));
  EXPECT_EQ(in_batch_text({"main", 2, 3, "abcdef0123456789", "checks running", testing_summary(2, 0, std::nullopt, 1),
                           "batches of 2"}),
            "In the merge queue for main: position 2 of 3. Batch abcdef0123, checks running: testing 2 together; 1 "
            "more queued behind; batches of 2");
}

// Without names the general words stand and no time is added. With names the last is joined by
// "and", and the time follows the rounding of time_left_text.
TEST(MoveTexts, FinerWordsOfAJudgedPrefix) {
  EXPECT_EQ(running_checks_text({}, std::nullopt), "checks running");
  EXPECT_EQ(running_checks_text({"test"}, 30.0), "test running, under a minute left");
  EXPECT_EQ(running_checks_text({"a", "b", "c"}, 61.0), "a, b and c running, about 2 min left");
  // The total is the length of the list, not the sum of the two counts. A count of zero leaves its
  // phrase out, and an empty list gives no text at all, so the result can always be appended.
  EXPECT_EQ(holders_text(0, 0, {}), "");
  EXPECT_EQ(holders_text(0, 0, {"x"}), "; 1 judgement(s) hold compute now (x)");
  EXPECT_EQ(holders_text(1, 2, {"x", "y", "z"}),
            "; 3 judgement(s) hold compute now, 1 on the release path, 2 put first (x, y, z)");
  // Both openings of a compute wait are replaced by one, and only what follows the colon is kept.
  // The second argument is appended as it stands, so it has to bring its own separator.
  EXPECT_EQ(compute_wait_text("Waiting for a machine: all 2 busy", ""), "waiting for compute: all 2 busy");
  EXPECT_EQ(compute_wait_text("waiting on compute: slots", "; h"), "waiting for compute: slots; h");
  EXPECT_EQ(starting_text(""), "starting: no check placed yet");
  EXPECT_EQ(preparing_text("m1", "test"), "on m1: test");
}

// A landed move keeps its old sentence, and so does one with nothing new. With the flag true the
// last argument decides: train keeps the old text, bisect puts the new in front of it, landing
// replaces it. An empty old sentence gives way even for train, and with the flag false the new one
// simply replaces it.
TEST(MoveTexts, WhyRewrites) {
  EXPECT_EQ(next_why("landed", "old", std::string_view("new"), false, "landing"), "old");
  EXPECT_EQ(next_why("queued", "old", std::nullopt, false, "train"), "old");
  EXPECT_EQ(next_why("queued", "old", std::string_view("new"), true, "train"), "old");
  EXPECT_EQ(next_why("queued", "old", std::string_view("new"), true, "bisect"), "new: old");
  EXPECT_EQ(next_why("queued", "old", std::string_view("new"), true, "landing"), "new");
  EXPECT_EQ(next_why("queued", "", std::string_view("new"), true, "train"), "new");
  EXPECT_EQ(next_why("queued", "old", std::string_view("new"), false, "train"), "new");
  // The note belongs to the first clause, so it goes in before the first semicolon, or at the end
  // when there is none.
  EXPECT_EQ(with_recipe_note("In the queue; position 2 of 3", "judged x"), "In the queue [judged x]; position 2 of 3");
  EXPECT_EQ(with_recipe_note("In the queue", "judged x"), "In the queue [judged x]");
}

TEST_F(PlainServiceTest, RedSummaryOfAFailingBatch) {
  const auto s = ts();
  store::Outcome green;
  green.green = true;
  store::Outcome red;
  // Two row forms are read from a log: a tab-separated row becomes its name and figures, "size
  // 812/700", and a FAIL line loses its bracketed time, leaving "core a".
  ASSERT_TRUE(store::write_result(s, "k-test", red, "size\tFAIL\t812/700\nFAIL [ 1s] core a\n").has_value());
  ASSERT_TRUE(store::write_result(s, "k-unit", red, "FAIL [ 1s] x\nFAIL [ 1s] y\n").has_value());
  ASSERT_TRUE(store::write_result(s, "t-unit", green, "").has_value());
  ASSERT_TRUE(store::write_result(s, "k-own", red, "FAIL [ 1s] new\nFAIL [ 1s] old1\nFAIL [ 1s] old2\n").has_value());
  core::MoveVerdict v;
  v.to = "main";
  // Order matters, since the summary follows this list. The green check is left out, while docs,
  // which judged nothing, is named without any failures.
  v.checks = {{"setup", "config"}, {"test", "red"}, {"unit", "red"}, {"own", "red"}, {"lint", "green"},
              {"docs", "judged nothing"}};
  // Each entry holds the check, the key of its result here and the key of its result on main. No
  // result is stored under "gone", so test reads as not judged on main; t-unit is green there, so
  // unit's failures count as new.
  v.keys = {{"test", "k-test", "gone"}, {"unit", "k-unit", "t-unit"}, {"own", "k-own", ""}};
  core::WorkItem setup;
  setup.check = "setup";
  // A config failure has no key and no log; its text comes from the work item alone.
  setup.failed = {"`image` unknown", "`size` bad"};
  core::WorkItem own;
  own.check = "own";
  own.failed = {"new"};
  // Only standing names that also fail in this log count: old1 and old2 do, "missing" does not,
  // hence "2 other rows".
  own.standing = {"old1", "old2", "missing"};
  v.items = {setup, own};
  // The note adds "newer" to the check's own failures although the log has no such row; "new" is
  // in both and is listed once.
  v.notes = {"✗ own: red on main too, but this move's own: new, newer"};
  const RedSummary summary = red_summary(s, v);
  EXPECT_EQ(summary.text,
            "setup: config: `image` unknown, `size` bad; test: size 812/700, core a (not judged on main); unit: x, y "
            "(new here; green on main); own: new, newer (new here); own is also red on main for 2 other rows "
            "(standing); docs (not judged on main)");
  // The config messages of setup appear in the text but not among the failed names, which hold
  // rows of checks that ran, in the order of the checks.
  EXPECT_EQ(summary.failed, (std::vector<std::string>{"size 812/700", "core a", "x", "y", "new", "newer"}));
  EXPECT_EQ(summary.standing, (std::vector<std::string>{"old1", "old2"}));
}

}  // namespace halvorix::daemon::move_texts_test
