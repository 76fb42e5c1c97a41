/*
 * Checks how a red batch of queued changes is traced to the change that caused it. A fixture
 * stacks two one-file commits in a real git repo, pushes them to the mirror and books a red
 * verdict with a stored log for the upper one. The tests then ask for the evidence, the suspects
 * and the text shown for each suspect, all of which depend on that verdict, its log and the
 * candidates' diffs. The last test covers the lookup of a path in a commit's tree, on names git
 * would quote.
 */
#include "daemon/service/train/red_evidence.hpp"

#include <gtest/gtest.h>

#include "daemon/service/booking/booking.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/tests/train_git_fixture.hpp"
#include "store/outcome.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::train_git_test {

class RedEvidenceTest : public TrainGitTest {
 protected:
  void SetUp() override {
    TrainGitTest::SetUp();
    // Two prefixes on the tip: the first changes src/a.rs, the second
    // src/b.rs.
    p1 = work.commit_files({{"src/a.rs", std::string("fn a() { 1 }\n")}}, "prefix 1");
    p2 = work.commit_files({{"src/b.rs", std::string("fn b() { 2 }\n")}}, "prefix 2");
    // The lookups read the mirror rather than the working copy, so both commits have to be there
    // before a test asks about them.
    work.git({"push", "-q", "-f", mirror().string(), "main:refs/heads/main"});
    entries.resize(2);
    entries[0].from = "fix-a";
    entries[0].head = p1;
    entries[1].from = "fix-b";
    entries[1].head = p2;
    // Each candidate starts where the one before it ends, so its diff holds its own change alone:
    // p1 to p2 gives src/b.rs, while base to p2 would give src/a.rs as well.
    candidates = {{base, p1, 0}, {p1, p2, 1}};
  }

  // Books the prefix's verdict under the train key with the given checks and
  // one stored log for `test`.
  void book_prefix(std::vector<std::pair<std::string, std::string>> checks, std::vector<std::string> reds,
                   const std::string& log) {
    store::Outcome red;
    ASSERT_TRUE(store::write_result(ts(), "log-test", red, log).has_value());
    core::MoveVerdict v = verdict_of(p2, "tk", false);
    v.checks = std::move(checks);
    v.reds = std::move(reds);
    // Ties the check `test` to the log written above; both places must use the same key for the
    // log to be found from the verdict.
    v.keys = {{"test", "log-test", ""}};
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }
  core::MoveVerdict verdict_of(const std::string& head, const std::string& config, bool green) {
    core::MoveVerdict v;
    v.repo = repo.repo;
    v.from = "train";
    v.to = "main";
    v.head = head;
    v.commit = head;
    v.config = config;
    v.green = green;
    return v;
  }
  // Asks with the commit and key that book_prefix books under; only `screened` varies between
  // calls.
  auto texts(bool screened) {
    return suspect_texts(*service, repo.repo, mirror(), p2, "tk", candidates, entries, screened);
  }

  std::string p1, p2;
  std::vector<TrainEntry> entries;
  std::vector<RedCandidate> candidates;
};

TEST_F(RedEvidenceTest, TheFailureNamesTheChangeThatTouchedItsPath) {
  book_prefix({{"test", "red"}, {"lint", "green"}}, {"test"}, "error: at src/b.rs:3\n");
  auto evidence = red_evidence(*service, repo.repo, mirror(), p2, "tk", candidates);
  ASSERT_TRUE(evidence.has_value() && evidence->has_value());
  // Two checks were booked, but the green `lint` adds no failure.
  EXPECT_EQ((*evidence)->failures.size(), 1u);
  EXPECT_EQ((*evidence)->touched[1].paths, std::vector<std::string>{"src/b.rs"});
  auto suspects = suspects_of_red(*service, repo.repo, mirror(), p2, "tk", candidates);
  ASSERT_TRUE(suspects.has_value());
  EXPECT_EQ(*suspects, (std::set<size_t>{1}));
  auto named = texts(false);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, (std::map<size_t, std::string>{{1, "the failing batch names src/b.rs, which only this PR changes"}}));
  // Under another key the prefix has no verdict: no evidence.
  auto other = red_evidence(*service, repo.repo, mirror(), p2, "other", candidates);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(RedEvidenceTest, NoEvidenceWithoutARedCheck) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> checks;
    std::vector<std::string> reds;
  };
  // The log names src/b.rs in both cases, so only the check states can rule the evidence out. In
  // the second, `test` is listed among the reds while its state is "config", and the list alone is
  // not enough.
  const std::vector<Case> cases = {
      {"only blocked by the target", {{"test", "blocked by target"}}, {}},
      {"no check red", {{"test", "config"}}, {"test"}},
  };
  for (const Case& c : cases) {
    book_prefix(c.checks, c.reds, "error: at src/b.rs:3\n");
    auto evidence = red_evidence(*service, repo.repo, mirror(), p2, "tk", candidates);
    ASSERT_TRUE(evidence.has_value()) << c.name;
    EXPECT_FALSE(evidence->has_value()) << c.name;
    auto named = texts(false);
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(named->empty()) << c.name;
  }
}

TEST_F(RedEvidenceTest, ATreeFileNoChangeTouchedTakesTheMentionAway) {
  // The path in the log ends in src/b.rs, which the second prefix changed, but as a whole it is
  // another file, so the second change must not be suspected.
  book_prefix({{"test", "red"}}, {"test"}, "FAIL tests/src/b.rs:3\n");
  auto suspects = suspects_of_red(*service, repo.repo, mirror(), p2, "tk", candidates);
  ASSERT_TRUE(suspects.has_value());
  EXPECT_FALSE(suspects->has_value());
}

TEST_F(RedEvidenceTest, SuspectsGreenOnTheirOwnUnderTheTrainKeyAreNotNamed) {
  book_prefix({{"test", "red"}}, {"test"}, "error: at src/b.rs:3\n");
  // The move's own head, judged on its own.
  entries[1].head = push("fix-b", {{"src/b.rs", std::string("fn b() { 2 }\n")}});
  // The entry's head is now a commit of its own with no verdict yet, so the red prefix alone still
  // gets it named.
  EXPECT_EQ(texts(false)->size(), 1u);
  // Its own verdict is green, but under another key: still named.
  ASSERT_TRUE(book_move_verdict(ts(), verdict_of(entries[1].head, "another", true)).has_value());
  EXPECT_EQ(texts(false)->size(), 1u);
  // Green under the train's key: not named, unless boarding is screened.
  ASSERT_TRUE(book_move_verdict(ts(), verdict_of(entries[1].head, "tk", true)).has_value());
  EXPECT_TRUE(texts(false)->empty());
  // The same green verdict clears nothing once boarding is screened, unless the entry is
  // prioritized, as the next lines show.
  EXPECT_EQ(texts(true)->size(), 1u);
  entries[1].prioritized = true;
  EXPECT_TRUE(texts(true)->empty());
}

TEST_F(RedEvidenceTest, AGitErrorIsAnError) {
  book_prefix({{"test", "red"}}, {"test"}, "error: at src/b.rs:3\n");
  // A well-formed id that names no commit. The log points at the other candidate, yet one diff
  // that cannot be read fails the whole answer instead of passing as "no evidence".
  candidates[0].head = std::string(40, 'e');
  EXPECT_FALSE(red_evidence(*service, repo.repo, mirror(), p2, "tk", candidates).has_value());
  EXPECT_FALSE(texts(false).has_value());
}

}  // namespace halvorix::daemon::train_git_test

namespace halvorix::daemon::train_git_test {

TEST_F(RedEvidenceTest, TreePathsAreComparedAsTheirBytesEvenWhereGitQuotesThem) {
  // By default git prints such names in quotes with escapes, so comparing its plain output would
  // miss them. The second name holds a real tab followed by "here.rs".
  const std::string odd = work.commit_files({{"src/na\xc3\xafve \"one\".rs", std::string("x\n")},
                                             {"src/tab\there.rs", std::string("y\n")}},
                                            "odd names");
  work.git({"push", "-q", "-f", mirror().string(), "main:refs/heads/main"});
  auto in_tree = path_in_commit_tree(mirror(), odd);
  EXPECT_TRUE(in_tree("src/na\xc3\xafve \"one\".rs"));
  EXPECT_TRUE(in_tree("src/tab\there.rs"));
  // Added by an earlier commit: the whole tree is searched, not just what this commit changed.
  EXPECT_TRUE(in_tree("src/a.rs"));
  EXPECT_FALSE(in_tree("src/missing.rs"));
  // A directory is not a match, even though files lie under it.
  EXPECT_FALSE(in_tree("src"));
  // A commit git cannot read: every path counts as present.
  auto unreadable = path_in_commit_tree(mirror(), std::string(40, 'e'));
  EXPECT_TRUE(unreadable("src/missing.rs"));
  // Asked once, the same answers.
  EXPECT_TRUE(path_in_commit_tree(mirror(), odd, "src/tab\there.rs"));
  EXPECT_FALSE(path_in_commit_tree(mirror(), odd, "src/missing.rs"));
  // The form that takes the path directly keeps the same fallback: an unreadable commit counts the
  // path as present.
  EXPECT_TRUE(path_in_commit_tree(mirror(), std::string(40, 'e'), "src/missing.rs"));
}

}  // namespace halvorix::daemon::train_git_test
