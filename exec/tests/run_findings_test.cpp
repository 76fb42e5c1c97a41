// Readings of a failed run's output that point at the place it ran on.

#include "exec/run_findings.hpp"

#include <gtest/gtest.h>

namespace halvorix::exec {
namespace {

TEST(RunFindings, UnsafePathOnlyForTheInfraExit) {
  // The marker line is indented on purpose: the note starts after the marker, wherever on the line
  // that stands.
  const std::string out = "x\n  halvorix: unsafe PATH: '' is not absolute\n";
  EXPECT_EQ(unsafe_path_note(true, 97, out), "a dir on its PATH is not safe from other users: '' is not absolute");
  EXPECT_EQ(unsafe_path_note(true, 1, out), std::nullopt);
  EXPECT_EQ(unsafe_path_note(false, 97, out), std::nullopt);
}

TEST(RunFindings, MissingTools) {
  struct Case {
    bool exited;
    int32_t code;
    std::string output;
    std::optional<std::string> want;
  };
  // The shell's "not found" lines need exit 127, while cargo's line also counts when there is no
  // exit code. Cargo's `nextest` is reported as cargo-nextest, the program to install; `-x` is a
  // flag and names no tool.
  const std::vector<Case> cases{
      {true, 127, "bash: foo: command not found\n", "foo"},
      {true, 127, "sh: 1: foo: not found\n", "foo"},
      {true, 1, "bash: foo: command not found\n", std::nullopt},  // only for 127
      {true, 101, "error: no such command: `nextest`\n", "cargo-nextest"},
      {true, 101, "error: no such subcommand: `-x`\n", std::nullopt},
      {true, 1, "error: rustup could not choose a version of cargo to run\n",
       "a Rust toolchain (no rust-toolchain.toml and no rustup default)"},
      {true, 0, "bash: foo: command not found\n", std::nullopt},
      {false, 0, "error: no such command: `nextest`\n", "cargo-nextest"},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_tool_in_output(c.exited, c.code, c.output), c.want) << c.output;
  // The exception is written as cargo prints the name, without the "cargo-" that the answer would
  // carry.
  EXPECT_EQ(missing_tool_in_output_except(true, 101, "error: no such command: `nextest`\n", {"nextest"}), std::nullopt);
  EXPECT_EQ(missing_tool_note({"jq", "yq"}, "b1", "/usr/bin"),
            "environment: jq, yq not found on backend b1 (PATH /usr/bin); set the backend's `path` or install it "
            "there; the job runs once it resolves");
  // With no names there is no note, rather than a sentence with an empty list.
  EXPECT_EQ(missing_tool_note({}, "b1", "/usr/bin"), std::nullopt);
}

TEST(RunFindings, CompilerCacheFailures) {
  // This line comes from cargo, not sccache. It counts because the quoted command itself is
  // sccache; in the `rustc sccache` case below the word is a mere argument.
  const std::string second =
      "error: process didn't exit successfully: `/usr/local/bin/sccache rustc --crate-name x` (exit status: 254)";
  EXPECT_EQ(cache_wrapper_failure(101, second + "\n"), second);
  EXPECT_EQ(cache_wrapper_failure(101, "error: process didn't exit successfully: `rustc sccache` (exit status: 254)\n"),
            std::nullopt);
  // An error line of sccache's own is preferred, even though cargo's line comes first.
  EXPECT_EQ(cache_wrapper_failure(101, second + "\nsccache: error: Server startup failed\n"),
            "sccache: error: Server startup failed");
  EXPECT_EQ(cache_wrapper_failure(0, "sccache: error: x\n"), std::nullopt);
  // A missing exit code gives nothing here, unlike in vanished_outputs_note, which still reads the
  // output.
  EXPECT_EQ(cache_wrapper_failure(std::nullopt, "sccache: error: x\n"), std::nullopt);
  // The prefix has 16 characters, so the line is 200 long and must be cut.
  const std::string longer = "sccache: error: " + std::string(184, 'y');
  EXPECT_EQ(cache_wrapper_failure(1, longer), longer.substr(0, 160) + "…");
}

TEST(RunFindings, VanishedBuildFiles) {
  const std::string ext = "error: extern location for foo does not exist: /work/target/debug/deps/libfoo.rlib";
  EXPECT_EQ(vanished_outputs_note(101, ext + "\n"), ext);
  const std::string read = "error: failed to read /work/target/debug/deps/x.d";
  // A failed read counts when the "os error 2" line follows it directly. With another error line
  // between the two, as in the next check, the missing file can't be tied to this read.
  EXPECT_EQ(vanished_outputs_note(101, read + "\n  No such file or directory (os error 2)\n"), read);
  EXPECT_EQ(vanished_outputs_note(101, read + "\nerror: aborting\n  No such file or directory (os error 2)\n"),
            std::nullopt);
  EXPECT_EQ(vanished_outputs_note(0, ext), std::nullopt);
  // substr(6) drops the plain "error:" so that a coloured one can take its place. The colours must
  // be gone before the line is matched, and the note comes back without them.
  EXPECT_EQ(vanished_outputs_note(101, "\x1b[31merror:\x1b[0m" + ext.substr(6) + "\n"), ext);
  const std::string longer = ext + std::string(200, 'z');
  // The cut keeps 159 characters and adds the ellipsis, 160 in all; the sccache note above keeps
  // 160 before its ellipsis.
  EXPECT_EQ(vanished_outputs_note(std::nullopt, longer), longer.substr(0, 159) + "…");
  // Colour sequences go, and so does one cut off at the end of the text. An escape not followed by
  // "[" stays as it is.
  EXPECT_EQ(strip_csi("a\x1b[1;31mb\x1b[0mc\x1b(d\x1b[12"), "abc\x1b(d");
}

TEST(RunFindings, DaemonNotes) {
  const std::string out = "halvorix: stalled: no output and no CPU for 600 s\nmore\n  halvorix: starved: x  \n";
  // Of the two marker lines the last one speaks; its "halvorix: " prefix and the blanks around it
  // are dropped.
  EXPECT_EQ(stall_note(false, out), "starved: x");
  // A run that gave an exit code was not ended by the watchdog, so the same output yields no note.
  EXPECT_EQ(stall_note(true, out), std::nullopt);
  // The watchdog writes its note last; a check that printed such a line
  // earlier does not speak for it.
  EXPECT_EQ(stall_note(false, "halvorix: stalled: said by the check\nwork\nhalvorix: killed at the deadline (5s)\r\n"),
            "killed at the deadline (5s)");
  EXPECT_EQ(inconclusive_note("halvorix: inconclusive: a\nhalvorix: inconclusive:  b \r\n"), "inconclusive: b");
  // Blanks before the marker, as a script's indented echo leaves them.
  EXPECT_EQ(inconclusive_note("halvorix: inconclusive: a\n \t halvorix: inconclusive:   the lab is shut  \nok\n"),
            "inconclusive: the lab is shut");
  // A marker with no reason after it gives nothing, and the text of the next line is not taken for
  // one.
  EXPECT_EQ(inconclusive_note("halvorix: inconclusive:\nhalvorix: note: x\n"), std::nullopt);
  EXPECT_TRUE(is_quiet_stall("stalled: no output and no CPU for 600 s"));
  EXPECT_FALSE(is_quiet_stall("starved: no CPU"));
}

}  // namespace
}  // namespace halvorix::exec
