/*
 * Pins down how the kind, check name and text of a failure become a signature: a fingerprint, a
 * fix and a class. A table runs the output of compilers, test runners and shells through
 * classify_failure, and later tests cover the daemon's own lines, conflicts, whole-word matching
 * and the fact that carries a signature into the log. Many inputs fit more than one rule, so the
 * expected values also fix the order in which the rules are tried.
 */
#include "core/failure_classify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvorix::core::failure_classify_test {

using C = FailureClass;

// Leaves subject, paths and push at their defaults; tests that need them set them afterwards.
FailureInput input(std::string kind, std::string check, std::string text) {
  FailureInput in;
  in.kind = std::move(kind);
  in.check = std::move(check);
  in.text = std::move(text);
  return in;
}

TEST(FailureClassify, RealOutputsOfCompilersAndTestRunners) {
  // `fix` holds only the word from fix_word, so a row cannot see what a suggested fix carries; the
  // check after the loop compares that.
  struct Case {
    const char* what;
    FailureInput in;
    std::string fingerprint;
    std::string fix;
    C klass;
  };
  // When no narrower rule matches, the fingerprint is `red:` plus the check name, even for the
  // kinds infra and config. So `3 timeouts` from an infra failure ends as `red:unit` and `yours`,
  // because `timeouts` is not the whole word the timeout rule wants.
  const std::vector<Case> cases = {
      {"gcc", input("red", "build",
                    "cc -c main.c\nmain.c: In function 'main':\nmain.c:3:5: error: 'x' undeclared (first use in this "
                    "function)\n    3 |     x = 1;\n      |     ^\nmake: *** [Makefile:2: main.o] Error 1\n"),
       "red:build", "none", C::yours},
      {"clang", input("red", "build",
                      "main.cpp:7:12: error: no member named 'sizee' in 'std::vector<int>'\n1 error generated.\n"
                      "clang: error: linker command failed with exit code 1 (use -v to see invocation)\n"),
       "red:build", "none", C::yours},
      {"cargo build", input("red", "test",
                            "   Compiling zazo v0.1.0 (/home/ci/src/zazo)\nerror[E0425]: cannot find value `x` in this "
                            "scope\n --> src/lib.rs:3:5\nerror: could not compile `zazo` (lib test) due to 1 previous "
                            "error\n"),
       "compile-error:test", "none", C::yours},
      {"cargo test", input("red", "test",
                           "running 2 tests\ntest tests::a ... ok\ntest tests::b ... FAILED\n\nfailures:\n\n---- tests::b "
                           "stdout ----\nthread 'tests::b' panicked at src/lib.rs:9:9:\nassertion `left == right` "
                           "failed\n\ntest result: FAILED. 1 passed; 1 failed; 0 ignored\n\nerror: test failed, to "
                           "rerun pass `--lib`\n"),
       "test-failure:test", "none", C::yours},
      {"pytest", input("red", "pytest",
                       "============================= test session starts ==============================\ncollected 3 "
                       "items\n\ntests/test_x.py ..F                                                    [100%]\nFAILED "
                       "tests/test_x.py::test_y - AssertionError: assert 1 == 2\n========================= 1 failed, 2 "
                       "passed in 0.12s =========================\n"),
       "red:pytest", "none", C::yours},
      {"go test", input("red", "go-test",
                        "--- FAIL: TestMerge (0.00s)\n    merge_test.go:12: got 1, want 2\nFAIL\nFAIL\texample.com/m\t"
                        "0.004s\nFAIL\n"),
       "red:go-test", "none", C::yours},
      {"go test timing out is no infra failure", input("red", "go-test", "panic: test timed out after 10m0s\n"),
       "red:go-test", "none", C::yours},
      {"jest", input("red", "jest",
                     " FAIL  src/sum.test.js\n  \u25cf sum \u203a adds\n\n    expect(received).toBe(expected)\n\nTests: "
                     "     1 failed, 3 passed, 4 total\n"),
       "red:jest", "none", C::yours},
      {"a flaky test named by the runner", input("red", "unit", "       FLAKY 2/3 [ 0.5s] t::x\nmarked flaky\n"),
       "flaky:unit", "none", C::yours},
      {"bash: a tool missing", input("red", "deny", "bash: line 1: cargo-deny: command not found\n"),
       "missing-tool:cargo-deny", "none", C::grey},
      {"a tool's subcommand missing", input("config", "deny", "error: no such command: `deny`\n\n\tView all installed"),
       "missing-tool:cargo-deny", "none", C::grey},
      {"nothing after the subcommand pattern", input("red", "deny", "error: no such command: "), "red:deny", "none",
       C::yours},
      {"no name before command not found: the subcommand is not tried",
       input("red", "c", "sh: : command not found\nerror: no such command: `x`"), "red:c", "none", C::yours},
      {"oom", input("infra", "unit", "Container was OOMKilled"), "oom", "none", C::us},
      {"killed by signal 9", input("infra", "unit", "process didn't exit successfully (signal: 9, SIGKILL: kill)"),
       "oom", "none", C::us},
      {"timeouts is not timeout", input("infra", "unit", "3 timeouts"), "red:unit", "none", C::yours},
      {"timed out", input("infra", "unit", "the machine timed out."), "timeout", "none", C::us},
      {"oom only for infra", input("red", "unit", "Container was OOMKilled"), "red:unit", "none", C::yours},
      {"judged nothing, a known tool", input("red", "deny", "the check judged nothing"), "missing-tool:cargo-deny",
       "none", C::grey},
      {"judged nothing", input("red", "lint", "Judged Nothing"), "judged-nothing:lint", "none", C::grey},
      {"a line to suggest", input("config", "unit", "set `run_as: root` in the backend"), "config:run-as", "suggest",
       C::yours},
      {"the line is case-sensitive", input("config", "unit", "set `Run_as: root`"), "red:unit", "none", C::yours},
      {"standing", input("red", "unit", "it fails on main too (standing)"), "standing-red-on-target", "none",
       C::yours},
      {"fmt", input("red", "fmt", "Diff in src/lib.rs"), "fmt-diff", "fixable", C::yours},
      {"fmt that does not compile", input("red", "fmt", "error: could not compile `x`"), "compile-error:fmt", "none",
       C::yours},
      {"all empty", input("red", "", ""), "red:", "none", C::yours},
      {"stall", input("stall", "job.stalled", "no output"), "stall:job.stalled", "none", C::us},
      {"wrong red", input("wrong_red", "unit", ""), "wrong-red:unit", "none", C::us},
  };
  for (const Case& c : cases) {
    const Signature s = classify_failure(c.in);
    // Rule order shows in rows whose text fits two rules. `fmt` with a compile error gives
    // `compile-error:fmt`, not `fmt-diff`, which would call it fixable. An empty name before
    // `command not found` ends the search for a tool, so the subcommand on the next line is not
    // used and the row falls to `red:c`.
    EXPECT_EQ(s.fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(fix_word(s.fix), c.fix) << c.what;
    // The class does not follow from the kind alone: infra is `us` only where a memory or timeout
    // rule matched, and a missing tool is `grey` for red and config alike.
    EXPECT_EQ(s.klass, c.klass) << c.what;
  }
  // The suggestion is the text between the backticks, without them and without the words around
  // it.
  EXPECT_EQ(classify_failure(input("config", "u", "x `run_as: root` y")).fix, SignatureFix(FixSuggest{"run_as: root"}));
}

TEST(FailureClassify, TheDaemonsOwnLinesMakeNoSignature) {
  // The host's state, printed into every run, names no failure of the check.
  const std::string host = "halvorix: the host during the run: a timeout, marked flaky, out of memory\n";
  // Once the host line is dropped only `exit 1` is left to judge, and it matches no rule.
  EXPECT_EQ(classify_failure(input("red", "unit", host + "exit 1\n")).fingerprint, "red:unit");
  // Leading spaces do not hide the daemon's prefix, and the output after its line is still judged.
  EXPECT_EQ(classify_failure(input("red", "unit", "  " + host + "error: could not compile `x`\n")).fingerprint,
            "compile-error:unit");
  // An infrastructure failure's text is the daemon's own account of it.
  EXPECT_EQ(classify_failure(input("infra", "unit", "halvorix: the job timed out\n")).fingerprint, "timeout");
  const Fact f = failure_signature_fact("k", 1, "o/r", "c", input("red", "unit", host + "boom"), 3);
  // The sample leaves out the host line too, so it shows the check's own output.
  EXPECT_EQ(f.data["sample"], "boom");
}

TEST(FailureClassify, Conflicts) {
  FailureInput c = input("conflict", "", "");
  // Lockfiles are recognised by their last path component, whatever the directory. This rule comes
  // before the push result, as `pushed` alone would give `conflict:settled`.
  c.paths = {"app/Cargo.lock", "web/yarn.lock"};
  c.push = "pushed";
  EXPECT_EQ(classify_failure(c), (Signature{"lockfile-conflict", FixFixable{}, C::us}));
  // One path that is not a lockfile is enough to leave the lockfile rule, and the push result then
  // decides.
  c.paths.push_back("src/main.rs");
  EXPECT_EQ(classify_failure(c), (Signature{"conflict:settled", FixFixable{}, C::us}));
  // This is free wording, and none of it enters the fingerprint.
  c.push = "the forge refused the push";
  EXPECT_EQ(classify_failure(c).fingerprint, "conflict:push-refused");
  // Without a push result nothing was settled, so the fix becomes none and the class turns from
  // `us` to `yours`.
  c.push.clear();
  EXPECT_EQ(classify_failure(c), (Signature{"conflict", FixNone{}, C::yours}));
  // A check name is appended after a colon; an empty one leaves no colon behind, unlike the bare
  // `red:` in the table.
  c.check = "unit";
  EXPECT_EQ(classify_failure(c).fingerprint, "conflict:unit");
  c.paths = {"vendor/"};  // a directory has no last component
  c.check.clear();
  // The entry has to count as not a lockfile. Skipping it would leave an empty list, which a test
  // that all paths are lockfiles would accept.
  EXPECT_EQ(classify_failure(c).fingerprint, "conflict");
  // A conflict never reaches the tool rule.
  c.text = "bash: git-lfs: command not found";
  EXPECT_EQ(classify_failure(c).fingerprint, "conflict");
}

// A match needs a boundary on both sides: the start or end of the text, or a character that is no
// letter, digit or underscore.
TEST(FailureClassify, WholeWords) {
  EXPECT_TRUE(contains_word("oom", "oom"));
  EXPECT_TRUE(contains_word("x oom, y", "oom"));
  EXPECT_TRUE(contains_word("boom oom", "oom"));  // a later occurrence counts
  EXPECT_FALSE(contains_word("boom", "oom"));
  EXPECT_FALSE(contains_word("oom_kill", "oom"));
  EXPECT_FALSE(contains_word("\u00e9oom", "oom"));  // a letter beyond ASCII
  // The dash and the accented letter above are both several bytes beyond ASCII in UTF-8 yet get
  // opposite answers, so the neighbour must be judged as a decoded character, not by its high bit.
  EXPECT_TRUE(contains_word("\u2014oom\u2014", "oom"));
  EXPECT_FALSE(contains_word("oom1", "oom"));
}

TEST(FailureClassify, TheSignatureFact) {
  // One text feeds two fields: the backticked part goes unchanged into `line`, while the sample
  // masks the address and the directories but keeps the file name.
  FailureInput in = input("config", "unit", "set `run_as: root` for ci@example.com at /home/dev/src/a.rs");
  in.subject = "s";
  const Fact f = failure_signature_fact("acme/web:c1:unit", 77, "acme/web", "c1", in, 12);
  EXPECT_EQ(f.id, "sig:acme/web:c1:unit");
  EXPECT_EQ(f.kind, "signature");
  EXPECT_EQ(f.at, 77u);
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.repo, "acme/web");
  EXPECT_EQ(f.change, "c1");
  EXPECT_EQ(f.source, "live");
  // The JSON library sorts object keys by default, so comparing the dumped text does not depend on
  // the order in which fields were set.
  EXPECT_EQ(f.data.dump(),
            R"({"check":"unit","class":"yours","failure":"config","fingerprint":"config:run-as","fix":"suggest",)"
            R"("line":"run_as: root","minutes_lost":12,"sample":"set `run_as: root` for )"
            "\u2039email\u203a at \u2039path\u203a/a.rs"
            R"(","subject":"s"})");
  // The id is built from the key alone: time, repo and input all differ here. Since a query
  // answers one id once, recording the same failure again does not double it.
  const Fact again = failure_signature_fact("acme/web:c1:unit", 99, "", "", input("red", "x", ""), 0);
  EXPECT_EQ(again.id, f.id);
  // The key stays in the data as null when the fix suggests nothing.
  EXPECT_TRUE(again.data["line"].is_null());
  // The 1000 letters collapse into one placeholder and the ` b` after them is kept. Sizes are in
  // bytes: each angle quote takes 3, so 3 + 5 + 3 + 2 makes 13.
  EXPECT_EQ(failure_signature_fact("k", 1, "", "", input("red", "x", std::string(1000, 'a') + " b"), 0)
                .data["sample"]
                .get<std::string>()
                .size(),
            std::string("\u2039token\u203a b").size());
}

}  // namespace halvorix::core::failure_classify_test
