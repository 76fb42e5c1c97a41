/*
 * Checks how the end of a run is explained from three facts: whether it gave an exit code, which
 * code, and what its output says. The reason readers take these facts as plain arguments and give
 * a sentence or nothing, while settle_phase edits a RunResult in place, cutting the phase marker
 * from its output and in some cases replacing its failure note. Wanted texts are compared whole,
 * so rewording a message means changing it here too.
 */
#include "exec/run_endings.hpp"

#include <gtest/gtest.h>

#include "exec/phase_marker.hpp"

namespace halvorix::exec::run_endings_test {

TEST(RunEndings, ClassifyRunFailure) {
  const std::string long_disk =
      "its log says out of disk, but no structured signal agrees (exit 1, the host's disk measured with room, memory "
      "kills unmeasured on this host), so this is the check's own red and not infra";
  const std::string long_memory =
      "its log says out of memory, but no structured signal agrees (exit 137, the host's disk measured unmeasured, no "
      "process of the run killed for memory), so this is the check's own red and not infra";
  struct Case {
    bool exited;
    int32_t code;
    std::string output;
    // Empty means unmeasured, which is not the same as false. Unmeasured lets the log's own words
    // decide, false overrules them with the long text, and true names the cause even when the log
    // says "fine".
    std::optional<bool> disk_full, oom_killed;
    std::optional<std::string> want;
  } cases[] = {
      {true, 1, "x: No space left on device\n", {}, {}, "out of disk"},
      {true, 1, "x: No space left on device\n", false, {}, long_disk},
      {true, 1, "fine\n", true, {}, "out of disk"},
      {true, 1, "fine\n", {}, true, "out of memory"},
      {true, 137, "Out of memory\n", {}, {}, "out of memory"},
      {true, 137, "Out of memory\n", {}, false, long_memory},
      {false, 0, "", {}, {}, "without an exit code (the runner was lost)"},
      {false, 0, "script: line 4: 311 Terminated sleep 60\n", {}, {}, std::nullopt},
      {false, 0, "out\nhalvorix: killed at the deadline (2s)\n", {}, {}, std::nullopt},
      {false, 0, "halvorix: stalled: no output and no CPU for 600 s\n", {}, {}, std::nullopt},
      {true, 2, "ordinary failure\n", {}, {}, std::nullopt},
  };
  // Among the rows without an exit code, just the silent one counts as a lost runner. A shell's
  // "Terminated" line or a halvorix kill or stall line already accounts for the ending, so those
  // rows want nullopt.
  for (const Case& c : cases)
    EXPECT_EQ(classify_run_failure(c.exited, c.code, c.output, c.disk_full, c.oom_killed), c.want) << c.output;
}

TEST(RunEndings, OutsideKillsInfraAndSignals) {
  EXPECT_EQ(outside_kill_reason(false, 0, "script: line 4: 311 Terminated sleep 60\n"),
            "killed by a TERM from outside the script");
  // 137 is 128 + 9, which agrees with "Killed". The halvorix line and the blank line after it are
  // passed over to reach the shell's report.
  EXPECT_EQ(outside_kill_reason(true, 137, "Killed\nhalvorix: log.truncated: 5 bytes\n\n"),
            "killed by a KILL from outside the script");
  // Word and code must agree: "Killed" with exit 1 gives nothing, nor does 143 when "Terminated"
  // goes on as an ordinary sentence.
  EXPECT_EQ(outside_kill_reason(true, 1, "Killed\n"), std::nullopt);
  EXPECT_EQ(outside_kill_reason(true, 143, "Terminated by me\n"), std::nullopt);

  // With several infra lines the last one gives the reason. Exit 1 below shows that the line does
  // not count without the code 97.
  EXPECT_EQ(infra_failure_reason(true, 97, "halvorix: infra: a\nhalvorix: infra: b\n"), "b");
  EXPECT_EQ(infra_failure_reason(true, 1, "halvorix: infra: a\n"), std::nullopt);

  EXPECT_EQ(signalled_reason(true, 143, "halvorix: signalled: 15\n"),
            "ended by a TERM from outside it (no stop of Halvorix's sent it)");
  EXPECT_EQ(signalled_reason(true, 137, "halvorix: signalled: 9\n"),
            "ended by a KILL from outside it (no stop of Halvorix's sent it)");
  // 143 - 128 is 15, but the marker says 9, so the two disagree and no signal is reported.
  EXPECT_EQ(signalled_reason(true, 143, "halvorix: signalled: 9\n"), std::nullopt);
  EXPECT_EQ(signalled_reason(true, 143, "halvorix: signalled: +\n"), std::nullopt);
  EXPECT_EQ(signalled_reason(false, 143, "halvorix: signalled: 15\n"), std::nullopt);

  // Three separate signs are enough: no exit code at all, exit 137, or a "signal: 9" text from a
  // wrapping tool that exited with its own code, here 101.
  EXPECT_TRUE(killed_by_signal_9(false, 0, ""));
  EXPECT_TRUE(killed_by_signal_9(true, 137, ""));
  EXPECT_TRUE(killed_by_signal_9(true, 101, "process didn't exit successfully (signal: 9, SIGKILL)"));
  EXPECT_FALSE(killed_by_signal_9(true, 1, "plain"));
}

TEST(PhaseMarker, Settle) {
  struct Case {
    bool exited;
    int32_t code;
    std::string output, want_output;
    // Empty means the note set before the call must survive, not that the note is cleared.
    std::optional<std::string> want_note;
  } cases[] = {
      {true, 1, "setup\nhalvorix-phase: run", "setup\n", std::nullopt},
      {true, 1, "setup\nhalvorix-phase: run\r\nred\n", "setup\nred\n", std::nullopt},
      {true, 1, "a halvorix-phase: run\nred\n", "a \nred\n", std::nullopt},
      {true, 0, "no marker\n", "no marker\n", std::nullopt},
      {false, 0, "rooms failed\n", "rooms failed\n",
       "into a failure of the environment its backend makes for it, before its own command started (no exit code)"},
      {true, 97, "x\n", "x\n",
       "into a failure of the environment its backend makes for it, before its own command started (exit 97)"},
  };
  // A marker at the start of a line goes together with its line ending, "\r\n" included; one in
  // mid-line leaves the newline, so "a " and "red" stay apart. Without a marker, a missing exit
  // code or exit 97 is laid to the environment, while exit 0 changes nothing.
  for (const Case& c : cases) {
    RunResult r;
    r.exited = c.exited;
    r.code = c.code;
    r.output = c.output;
    // A note set beforehand tells a call that left it alone from one that cleared it.
    r.failure_note = "earlier";
    settle_phase(r);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(r.failure_note, c.want_note ? c.want_note : std::optional<std::string>("earlier"));
  }
}

}  // namespace halvorix::exec::run_endings_test
