/*
 * Checks which touched files a failure log mentions and which changes those mentions point to. The
 * tree is passed in as a predicate, so each test decides what exists without a checkout. A logged
 * path may be longer than the touched one, and the tree settles whether it means that file or
 * another.
 */
#include "core/failure_paths.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::failure_paths_test {

using Paths = std::vector<std::string>;

TreeTest tree_of(std::set<std::string> files) {
  // The closure owns the moved set, so the returned test outlives the argument.
  return [files = std::move(files)](std::string_view p) { return files.contains(std::string(p)); };
}
TreeTest unreadable_tree() {
  // Answers true for every path, so any longer path could be a file of its own.
  return [](std::string_view) { return true; };
}

TEST(FailurePaths, TreeFilesTakeTheMentionAway) {
  const std::set<std::string> interest = {"src/lib.rs"};
  const TreeTest tree = tree_of({"src/lib.rs", "tests/src/lib.rs"});
  // The mention ends in the touched path, but the longer path is itself in the tree and so means
  // another file.
  EXPECT_EQ(named_paths("error at tests/src/lib.rs:10\n", interest, tree), Paths{});
  EXPECT_EQ(named_paths("error at /home/ci/work/src/lib.rs:10\n", interest, tree), Paths{"src/lib.rs"});
  EXPECT_EQ(named_paths("error: failed in ./src/lib.rs.\n", interest, tree), Paths{"src/lib.rs"});
}

TEST(FailurePaths, OutsideTheExcerptOnlyFlaggedTokensCount) {
  const std::set<std::string> interest = {"src/lib.rs", "src/main.rs"};
  // 70 plain lines, the path names near the start: the excerpt is the last
  // 60 lines, so the first lines are read only for tokens with a line number.
  std::string log = "see src/lib.rs for details\nat src/main.rs(3)\n";
  for (int i = 0; i < 70; ++i) log += "compiling crate\n";
  // Of 72 lines the first 12 fall outside the excerpt: the bare mention is ignored, while `(3)`
  // counts as a line number.
  EXPECT_EQ(named_paths(log, interest, tree_of({})), Paths{"src/main.rs"});
  EXPECT_EQ(named_paths("src/lib.rs:[4]\n" + log.substr(log.find('\n') + 1), interest, tree_of({})),
            (Paths{"src/lib.rs", "src/main.rs"}));
}

TEST(FailurePaths, UnreadableTreeNamesOnlyTouchedPathsThemselves) {
  const std::set<std::string> interest = {"src/lib.rs"};
  EXPECT_EQ(named_paths("src/lib.rs:3", interest, unreadable_tree()), Paths{"src/lib.rs"});
  EXPECT_EQ(named_paths("tests/src/lib.rs:3", interest, unreadable_tree()), Paths{});
  // The leading directories cannot be dropped as a checkout root, because the longer path also
  // passes as a file.
  EXPECT_EQ(named_paths("/home/ci/work/src/lib.rs:3", interest, unreadable_tree()), Paths{});
}

TEST(FailurePaths, SharedPathsNameBothChangesButNoneAlone) {
  const std::vector<PathCandidate> candidates = {{3, {"src/a.rs", "src/shared.rs"}}, {9, {"src/shared.rs"}},
                                                 {4, {"docs/x.md"}}};
  const std::vector<std::string> texts = {"FAIL src/shared.rs:2\n", "panic at src/a.rs:9\n"};
  EXPECT_EQ(changes_named_by_texts(texts, candidates, tree_of({})), (std::set<uint64_t>{3, 9}));
  const auto per = paths_named_per_change(texts, candidates, tree_of({}));
  // Both 3 and 9 touch `src/shared.rs`, so it singles out neither; 9 has no other named path and
  // gets no entry at all.
  EXPECT_EQ(per, (std::map<uint64_t, Paths>{{3, {"src/a.rs"}}}));
}

TEST(FailurePaths, NoCandidatesNamesNothing) {
  EXPECT_EQ(changes_named_by_texts({"src/lib.rs:1"}, {}, tree_of({})), std::nullopt);
  EXPECT_TRUE(paths_named_per_change({"src/lib.rs:1"}, {}, tree_of({})).empty());
  // A text that mentions nothing gives nullopt, not an empty set, just as having no candidates
  // does.
  EXPECT_EQ(changes_named_by_texts({"nothing here"}, {{1, {"a.rs"}}}, tree_of({})), std::nullopt);
}

}  // namespace halvorix::core::failure_paths_test
