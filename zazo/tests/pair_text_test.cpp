#include "zazo/pair_text.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo_pair_text_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

// A change and its target that parted at one commit, each with a file of its
// own, joined by a merge commit with the given subject (the change first).
struct Pair {
  GitRepo repo = GitRepo::init();
  std::string base, target, change;
  explicit Pair(const std::string& target_text = "t\n") {
    base = repo.commit_files({{"shared.txt", std::string("s\n")}}, "base");
    repo.branch("feature");
    target = repo.commit_files({{"target.txt", target_text}}, "target side");
    repo.checkout("feature");
    change = repo.commit_files({{"change.txt", std::string("c\n")}}, "change side");
  }
  std::string join(const std::string& subject) {
    repo.git({"merge", "-q", "--no-ff", "-m", subject, "main"});
    return repo.git({"rev-parse", "HEAD"});
  }
};

TEST(PairText, OnlyTheProgramsOwnResolutionSubjects) {
  struct Case {
    std::string subject;
    bool pair;
  } cases[] = {
      {"Halvorix settled CHANGELOG.md (mechanical)", true},
      {"Halvorix regenerated Cargo.lock", true},
      {"Halvorix merged main (0123456789ab) with driver rust", true},
      {"Halvorix merged main (0123456789ab)", false},
      {"Merge: Halvorix settled CHANGELOG.md", false},
      {"Halvorix settled", false},  // the blank after the word is part of it
  };
  for (const auto& c : cases) EXPECT_EQ(is_resolution_subject(c.subject), c.pair) << c.subject;

  Pair p;
  const std::string commit = p.join("Halvorix settled shared.txt (mechanical)");
  const auto text = pair_text(p.repo.dir(), commit);
  ASSERT_TRUE(text);
  const std::string head = fmt::format(
      "Halvorix settled shared.txt (mechanical): a red on this commit belongs to the pair (the target and this "
      "change, each kept as written).\n## the target's side ({}^2), since the merge base {}\n",
      commit, p.base);
  EXPECT_TRUE(text->starts_with(head)) << *text;
  const size_t mine = text->find(fmt::format("## this change's side ({}^1)\n", commit));
  ASSERT_NE(mine, std::string::npos) << *text;
  EXPECT_NE(text->find("+t", head.size()), std::string::npos);
  EXPECT_LT(text->find("+t", head.size()), mine) << "the target's diff comes first";
  EXPECT_NE(text->find("+c", mine), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n"));

  // Anything else gives nothing: another subject, a commit with no second
  // parent (no merge base), a commit that is not there.
  Pair q;
  EXPECT_FALSE(pair_text(q.repo.dir(), q.join("Merge main into feature")));
  EXPECT_FALSE(pair_text(q.repo.dir(), q.repo.commit_files({{"x", std::string("x\n")}}, "Halvorix settled x (mechanical)")));
  EXPECT_FALSE(pair_text(q.repo.dir(), std::string(40, 'f')));
}

TEST(PairText, LargeDiffsAreCut) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += fmt::format("line {}\n", i);
  Pair p(big);
  const auto text = pair_text(p.repo.dir(), p.join("Halvorix regenerated target.txt"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("(cut at 12000 bytes of "), std::string::npos);
  EXPECT_NE(text->find("+line 0\n"), std::string::npos) << "the head of the target's section is kept";
  EXPECT_EQ(text->find("## this change's side"), std::string::npos);
}

}  // namespace halvorix::zazo_pair_text_test
