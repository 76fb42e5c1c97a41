// Many diffs from one git against the same diffs asked one by one, on real
// repositories.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "testing/git_repo.hpp"
#include "zazo/diff_batch.hpp"
#include "zazo/git_runner.hpp"
#include "zazo_test_env.hpp"

namespace halvorix::zazo_diff_batch_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The three forms the judging asks: the paths NUL-separated, the paths one a
// line, and the touched lines.
const std::vector<std::vector<std::string>> kForms = {
    {"--name-only", "--no-renames", "-z"},
    {"--name-only", "--no-renames"},
    {"-U0", "--no-color", "--no-renames", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"},
};

// Compares batched_diffs with plain single diffs on one temporary repository. Members are built in
// declaration order, so both variables are already set when GitRepo::init runs, and they are
// destroyed in reverse order.
struct DiffBatch : ::testing::Test {
  // Git as the daemon runs it here: no user or system configuration.
  zazo_test::ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  zazo_test::ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
  GitRepo repo = GitRepo::init();

  // The reference answer: a plain "git diff" with the form's options and then the two commits,
  // through run_git, so both sides of the comparison have the same decoding and end trimming. A
  // failed command is recorded as a test failure and gives an empty string, so the remaining pairs
  // are still compared.
  std::string single(const std::vector<std::string>& form, const std::string& from, const std::string& to) {
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), form.begin(), form.end());
    args.push_back(from);
    args.push_back(to);
    auto out = run_git(repo.dir(), args);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out ? *out : std::string();
  }

  // The size is asserted before the loop indexes the batch. Answers are matched by position, so
  // the batch has to keep the order and the repeats of the pairs it was given.
  void expect_same_as_single(const Pairs& pairs) {
    for (const auto& form : kForms) {
      auto batch = batched_diffs(repo.dir(), form, pairs);
      ASSERT_TRUE(batch.has_value()) << form[0];
      ASSERT_EQ(batch->size(), pairs.size());
      for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ((*batch)[i], single(form, pairs[i].first, pairs[i].second)) << form[0] << " pair " << i;
    }
  }
};

TEST_F(DiffBatch, EachAnswerIsTheSingleCommandsOwn) {
  const std::string base = repo.commit_files({{"keep", std::string("1\n2\n3\n")},
                                              {"moved-away", std::string("a long enough text to be a rename\n")},
                                              {"gone", std::string("x\n")},
                                              {"dir/deep/file", std::string("d\n")}},
                                             "base");
  // A rename, a binary file, a deletion, an edit in the middle, odd names.
  repo.remove("moved-away");
  repo.write("moved-here", "a long enough text to be a rename\n");
  // The length is given because the text starts with a NUL; built from the bare literal, the
  // string would be empty.
  repo.write("bin", std::string("\0\1\2\3", 4));
  repo.remove("gone");
  repo.write("keep", "1\ntwo\n3\n");
  // Git quotes and escapes such a path in line output but writes it raw under -z, so the first two
  // forms print it differently.
  repo.write("sp ace\ttab \"q\" é", "odd\n");
  repo.write("dir/deep/file", "e\n");
  const std::string second = repo.commit("second");
  // Only the mode changes, so the patch has header lines and no hunk, while the name forms still
  // list the file.
  repo.make_executable("keep");
  const std::string mode = repo.commit("mode");
  // Leaves main on a merge commit with two parents: the "mode" commit and a side commit made from
  // base. The diff from mode to merge must hold only side-only.
  const std::string merge = [&] {
    repo.branch("side", base);
    repo.checkout("side");
    const std::string side = repo.commit_files({{"side-only", std::string("s\n")}}, "side");
    repo.checkout("main");
    repo.git({"merge", "-q", "--no-ff", "-m", "merge", side});
    return repo.rev();
  }();
  // Seven pairs in three forms: 3 batches against 21 single commands.
  expect_same_as_single({{base, second},
                         {second, base},
                         {base, base},  // an empty diff
                         {second, mode},
                         {base, merge},
                         {mode, merge},
                         {base, second}});  // asked twice
}

TEST_F(DiffBatch, NoBatchWhereItCouldDifferFromTheSingleCommands) {
  const std::string a = repo.commit_files({{"f", std::string("1\n")}}, "a");
  const std::string b = repo.commit_files({{"f", std::string("2\n")}}, "b");
  // Has the shape of a full commit id but names no object in this repository.
  const std::string missing(40, '1');
  // A path that reads like the next record's header.
  const std::string c = repo.commit_files({{b, std::string("x\n")}}, "named like a commit");
  const std::vector<std::string> names = kForms[1];
  // One unknown commit refuses the whole batch, though {a, b} alone is answered below.
  EXPECT_FALSE(batched_diffs(repo.dir(), names, {{a, b}, {a, missing}}).has_value());
  // A branch name is refused even though "git diff" itself would resolve it.
  EXPECT_FALSE(batched_diffs(repo.dir(), names, {{a, "main"}}).has_value());
  // The diff from b to c lists a file whose name is b's full id, and the pair after it asks about
  // b too. Neither the line form nor the NUL form may be answered.
  EXPECT_FALSE(batched_diffs(repo.dir(), names, {{b, c}, {a, b}}).has_value());
  EXPECT_FALSE(batched_diffs(repo.dir(), kForms[0], {{b, c}, {a, b}}).has_value());
  EXPECT_TRUE(batched_diffs(repo.dir(), names, {{a, b}}).has_value());
  // No pairs is a success with no answers, not a refusal.
  EXPECT_TRUE(batched_diffs(repo.dir(), names, {})->empty());

  // A diff setting only `git diff` reads, and colours forced on.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"diff.interHunkContext", "5"}, {"diff.orderFile", "order"}, {"color.ui", "always"}}) {
    // Written to the repository's own configuration, the one level the fixture leaves in force.
    // The key is unset at the end of each round so that the next refusal can come only from the
    // next key.
    repo.git({"config", key, value});
    EXPECT_FALSE(diff_config_plain(repo.dir())) << key;
    EXPECT_FALSE(batched_diffs(repo.dir(), names, {{a, b}}).has_value()) << key;
    repo.git({"config", "--unset", key});
  }
  // The value decides, not the presence of the key: "always" was refused above, "auto" counts as
  // plain.
  repo.git({"config", "color.ui", "auto"});
  EXPECT_TRUE(diff_config_plain(repo.dir()));
}

}  // namespace halvorix::zazo_diff_batch_test
