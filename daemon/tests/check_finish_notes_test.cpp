// What a finished run's output and history say of it beyond its exit: a
// green that skipped most of its tests, a red for a command nobody asked for.

#include <gtest/gtest.h>

#include "daemon/service/judging/check_finish_notes.hpp"

namespace halvorix::daemon::check_finish_notes_test {

TEST(CheckFinishNotes, AGreenThatRanASliverOfItsTestsInASliverOfItsTimePassedBySkipping) {
  const std::vector<double> five{60, 55, 65, 60, 70};
  EXPECT_EQ(pass_by_skipping_note(3, five, 100, 40),
            "passed by skipping: ran 40 tests where the last recorded run ran 100 (under 50%), in 3.0s against a "
            "median of 60.0s over its last runs (under 20%)");
  struct Case {
    const char* what;
    double secs;
    std::vector<double> durations;
    std::optional<uint64_t> last, now;
  };
  for (const Case& c : {Case{"four durations", 3, {60, 60, 60, 60}, 100, 40},
                        Case{"no last count", 3, five, std::nullopt, 40},
                        Case{"no count now", 3, five, 100, std::nullopt},
                        Case{"a fifth of the median is not under it", 12, five, 100, 40},
                        Case{"half the tests is not under half", 3, five, 100, 50}})
    EXPECT_EQ(pass_by_skipping_note(c.secs, c.durations, c.last, c.now), std::nullopt) << c.what;
}

TEST(CheckFinishNotes, ACommandTheCheckNeverAskedForIsItsConfiguration) {
  EXPECT_EQ(missing_command_note("linux-a", {}, true, 127, "bash: line 1: cargo: command not found\n"),
            "`cargo` isn't on linux-a and this check didn't ask for it: install it in your check's own steps, or add "
            "`requires: [cargo]` to run only where it's installed");
  EXPECT_EQ(missing_command_note("linux-a", {}, true, 1, "error: no override and no default toolchain set\n"),
            "linux-a has no default Rust toolchain and this repo doesn't name one: add a rust-toolchain.toml, or "
            "install one in your check's own steps");
  struct Case {
    const char* what;
    std::vector<std::string> requires_;
    int32_t code;
    std::string output;
  };
  for (const Case& c : {Case{"declared in requires", {"cargo"}, 127, "sh: 1: cargo: not found\n"},
                        Case{"a green run", {}, 0, "sh: 1: cargo: not found\n"},
                        Case{"the output holds tests", {}, 127,
                             "test tests::works ... FAILED\nsh: 1: cargo: not found\n"},
                        Case{"nothing missing", {}, 1, "assertion failed\n"}})
    EXPECT_EQ(missing_command_note("linux-a", c.requires_, true, c.code, c.output), std::nullopt) << c.what;
}

// A 61 s run on a backend that bills 10 minutes at least: 2 minutes of its
// own and 8 idle, each at the price; a run that used its minimum, or more,
// is booked as it is.
TEST(CheckFinishNotes, ARunUnderItsBillingMinimumIsBookedAsUsedAndIdleMinutes) {
  core::Record billed;
  billed.id = "run-1";
  billed.minutes = 10;
  billed.cost_actual = 10 * 300;
  const std::vector<core::Record> split = split_at_billed_minimum(billed, 61, 300);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].id, "run-1");
  EXPECT_EQ(split[0].minutes, 2u);
  EXPECT_EQ(split[0].cost_actual, 600u);
  EXPECT_EQ(split[0].waste, std::nullopt);
  EXPECT_NE(split[1].id, "run-1");
  EXPECT_EQ(split[1].minutes, 8u);
  EXPECT_EQ(split[1].cost_actual, 2400u);
  EXPECT_EQ(split[1].waste, core::Waste::idle);
  for (const double secs : {600.0, 601.0})
    EXPECT_EQ(split_at_billed_minimum(billed, secs, 300), std::vector<core::Record>{billed}) << secs;
}

}  // namespace halvorix::daemon::check_finish_notes_test
