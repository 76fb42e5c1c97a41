/*
 * Tests how git commands are run and how their results are reported. run_git gives decoded,
 * trimmed output or an error that names the command; the hardened variants add fixed settings and
 * can return a failed exit as a normal outcome. The rest covers commit times and identities,
 * scratch directories and Unicode trimming. Most commands go through a shell alias in a fresh
 * repository, so exit status and output are under the test's control.
 */
#include "zazo/git_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/git_repo.hpp"
#include "zazo/hardened.hpp"
#include "zazo/tests/zazo_test_env.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo_git_runner_test {

using halvorix::testing::GitRepo;
using halvorix::testing::GitTempDir;
using namespace halvorix::zazo;
using zazo_test::ScopedEnv;

// A git alias runs a shell snippet, which lets a test make git print, exit
// and die exactly as it needs.
std::vector<std::string> alias(const std::string& snippet) { return {"-c", "alias.t=!" + snippet, "t"}; }

TEST(RunGit, OutputDecodingAndTrimming) {
  GitRepo repo = GitRepo::init();
  struct Case {
    std::string snippet;
    // Only line breaks at the end are cut, including a carriage return before the newline; leading
    // blanks and inner empty lines stay. The byte 0xFF is not valid UTF-8 and becomes U+FFFD, the
    // bytes EF BF BD.
    std::string want;
  } cases[] = {
      {"printf 'a\\n'", "a"},
      {"printf 'a\\r\\n'", "a"},
      {"printf '  a\\n\\nb\\n\\n\\n'", "  a\n\nb"},
      {"true", ""},
      {"printf 'x\\377y\\n'", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    auto out = run_git(repo.dir(), alias(c.snippet));
    ASSERT_TRUE(out) << c.snippet << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.want) << c.snippet;
  }
}

TEST(RunGit, FailuresCarryGitsOwnMessage) {
  GitRepo repo = GitRepo::init();
  // Exit 128 with a two-line complaint: both lines, without the final newline.
  auto two_lines = run_git(repo.dir(), alias("printf 'first line\\nsecond line\\n' >&2; exit 128"));
  ASSERT_FALSE(two_lines);
  // The message is the arguments joined by blanks, then "failed:" and git's standard error. The
  // \\n in the command is two characters that only the shell's printf turns into a line break; the
  // one after "first line" is real.
  EXPECT_EQ(two_lines.error().to_string(),
            "git -c alias.t=!printf 'first line\\nsecond line\\n' >&2; exit 128 t failed: first line\nsecond line");

  // Empty standard error: nothing after the colon and blank.
  auto quiet = run_git(repo.dir(), alias("exit 3"));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "git -c alias.t=!exit 3 t failed: ");

  // A real git complaint reaches the caller, output dropped.
  auto bad = run_git(repo.dir(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "git rev-parse --verify no-such-branch failed: fatal: Needed a single revision");

  // Ended by a signal: a failure, never a success.
  auto killed = run_git(repo.dir(), alias("kill -TERM $PPID"));
  // In the alias's shell $PPID is the git process that started it, so git itself dies by the
  // signal and leaves no exit status. Only the start of the message is checked.
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().message().starts_with("git -c alias.t=")) << killed.error().to_string();
}

TEST(RunGit, ArgumentsWithBlanksAreNotQuoted) {
  GitRepo repo = GitRepo::init();
  // "a b" is passed as one argument and names no revision. The message shows it without quotes, so
  // it is meant for reading and cannot be split back into arguments.
  auto r = run_git(repo.dir(), {"rev-parse", "a b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git rev-parse a b failed: ")) << r.error().message();
}

TEST(RunGit, EnvironmentPairsGoOnTopOfTheInheritedOnes) {
  GitRepo repo = GitRepo::init();
  ScopedEnv inherited("HALVORIX_ZAZO_PROBE", "inherited");
  auto seen = [&](const EnvPairs& env) {
    // The alias's own shell expands the variable, so this shows the environment that reached git's
    // child process.
    auto out = run_git_env(repo.dir(), alias("printf '%s' \"$HALVORIX_ZAZO_PROBE\""), env);
    return out ? *out : out.error().to_string();
  };
  EXPECT_EQ(seen({}), "inherited");
  // When a name is given twice, the last pair wins.
  EXPECT_EQ(seen({{"HALVORIX_ZAZO_PROBE", "first"}, {"HALVORIX_ZAZO_PROBE", "second"}}), "second");
  // The pair replaced the variable for that command only.
  EXPECT_EQ(seen({}), "inherited");
}

TEST(RunGit, NoGitOnTheSearchPath) {
  GitTempDir empty;
  std::vector<std::string> args{"status"};
  // A starting value, since the result has to outlive the inner block. That block ends before the
  // checks, so the changed PATH covers only the one call.
  Result<std::string> r = fail("unset");
  {
    ScopedEnv path("PATH", empty.path().string());
    r = run_git(empty.path(), args);
  }
  ASSERT_FALSE(r);
  const auto& chain = r.error().chain();
  // Asserted before the chain is indexed. The outermost context comes first; the third entry, the
  // underlying reason, is not compared.
  ASSERT_GE(chain.size(), 3u) << r.error().to_string();
  EXPECT_EQ(chain[0], "git status");
  EXPECT_EQ(chain[1], "starting git status");
}

TEST(RunGit, StoppedAtTheGitDeadline) {
  zazo_test::ScopedGitDeadline deadline(1);
  ASSERT_TRUE(deadline.loaded());
  GitRepo repo = GitRepo::init();
  // Thirty seconds against a limit of one, so the command can end in time only by being stopped.
  auto r = run_git(repo.dir(), alias("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().front(), "git -c alias.t=!sleep 30 t");
  EXPECT_NE(r.error().to_string().find("stopped at its deadline (1 s)"), std::string::npos) << r.error().to_string();
}

TEST(HardenedGit, OutcomeTextsAndFailures) {
  GitRepo repo = GitRepo::init();
  struct Case {
    std::string snippet;
    bool ok;
    std::string text;
  } cases[] = {
      {"echo oops >&2; exit 1", false, "oops"},
      {"echo said; echo oops >&2; exit 1", false, "said"},
      {"echo ignored >&2", true, ""},
      {"printf '  lead\\n \\n'", true, "  lead"},
  };
  for (const auto& c : cases) {
    auto out = hardened_git_command(repo.dir(), alias(c.snippet));
    // A non-zero exit is still a value here, with ok set to false. hardened_git_text below turns
    // the same exit into an error.
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->ok, c.ok) << c.snippet;
    EXPECT_EQ(out->text, c.text) << c.snippet;
  }
  // Aliases are the caller's own -c settings; the four fixed ones are not shown.
  auto failed = hardened_git_text(repo.dir(), alias("echo oops >&2; exit 1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git -c alias.t=!echo oops >&2; exit 1 t failed: oops");
}

TEST(HardenedGit, PathsAreLiteral) {
  GitRepo repo = GitRepo::init();
  repo.write("a*", "star\n");
  repo.write("ab", "plain\n");
  auto out = hardened_git_text(repo.dir(), {"add", "--", "a*"});
  ASSERT_TRUE(out) << out.error().to_string();
  // Read as a pattern, "a*" would have staged ab as well; only the file with the star in its name
  // may be there.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a*");
}

TEST(HardenedGit, CommitTimeAndEnvironment) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {{"1700000000", 1700000000}, {" +42\n", 42},          {"-5", 0},
               {"12a", 0},                 {"", 0},                  {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 0}};
  // Text that is not a whole unsigned 64-bit number reads as 0: negative, with trailing letters,
  // empty, or one past the maximum. Surrounding blanks and a plus sign are accepted.
  for (const auto& c : cases) EXPECT_EQ(read_commit_seconds(c.text), c.want) << c.text;

  GitRepo repo = GitRepo::init();
  std::string head = repo.commit("one");
  auto t = commit_time(repo.dir(), head);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(*t, 1700000060u);

  Identity id{"n", "e@x"};
  EnvPairs want{{"GIT_AUTHOR_NAME", "n"},     {"GIT_AUTHOR_EMAIL", "e@x"},    {"GIT_AUTHOR_DATE", "@9 +0000"},
                {"GIT_COMMITTER_NAME", "n"}, {"GIT_COMMITTER_EMAIL", "e@x"}, {"GIT_COMMITTER_DATE", "@9 +0000"}};
  // The later of the two times is used whichever way round they are passed, so 9 and 3 give @9 in
  // both calls. Author and committer get the same name, address and date.
  EXPECT_EQ(commit_environment(id, 9, 3), want);
  EXPECT_EQ(commit_environment(id, 3, 9), want);
}

TEST(HardenedGit, ScratchIsEmptiedAndRecreated) {
  GitTempDir root;
  auto scratch = root.path() / "a" / "scratch";
  std::filesystem::create_directories(scratch / "old");
  std::ofstream(scratch / "old" / "leftover") << "x";
  // The directory already exists with a nested file in it, so success means that the old content
  // was removed and an empty directory put in its place.
  ASSERT_TRUE(prepare_scratch(scratch));
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  discard_scratch(scratch);
  EXPECT_FALSE(std::filesystem::exists(scratch));
  discard_scratch(scratch);  // nothing there: no failure
}

TEST(ZazoText, UnicodeTrims) {
  // The ideographic space and the no-break space are trimmed like ASCII blanks, while the blank
  // between a and b stays.
  EXPECT_EQ(trim_zazo_text("\u3000 \t a b\u00A0\n"), "a b");
  EXPECT_EQ(trim_zazo_text(" \u2028 "), "");
  EXPECT_EQ(trim_zazo_text_end("  a \u205F"), "  a");
  // A byte that is not valid UTF-8 is no blank: it stops the trim and is kept as it is.
  EXPECT_EQ(trim_zazo_text("\xFF "), "\xFF");
  // Ids are cut to twelve characters; a shorter one comes back whole.
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(short_id("abc"), "abc");
}

}  // namespace halvorix::zazo_git_runner_test
