// The record of job logs cut short: one entry a job however often its log is
// cut, one line on standard error for it, and a day's memory.

#include <gtest/gtest.h>

#include "exec/log_cuts.hpp"

namespace halvorix::exec::log_cuts_test {

TEST(LogCuts, OneEntryAJobSaidOnceAndForgottenAfterADay) {
  const uint64_t t = 1'900'000'000;
  ::testing::internal::CaptureStderr();
  note_log_truncation("acme/runs/1/log", t - 50, 1024, t);
  note_log_truncation("acme/runs/1/log", t - 50, 3072, t + 5);  // the same job cut again
  note_log_truncation("acme/runs/2/log", t - 10, 512, t + 6);
  // A later job of the same log name (its start after the last cut) is new.
  note_log_truncation("acme/runs/2/log", t + 7, 100, t + 8);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "acme/runs/1/log: log truncated, 1024 bytes dropped (the store volume is short of room)\n"
            "acme/runs/2/log: log truncated, 512 bytes dropped (the store volume is short of room)\n"
            "acme/runs/2/log: log truncated, 100 bytes dropped (the store volume is short of room)\n");
  EXPECT_EQ(recent_log_cuts(t + 8), (std::vector<LogCut>{{"acme/runs/1/log", t + 5, 3072},
                                                         {"acme/runs/2/log", t + 6, 512},
                                                         {"acme/runs/2/log", t + 8, 100}}));
  // A day after its last cut an entry goes, for good.
  EXPECT_EQ(recent_log_cuts(t + 5 + 86401), (std::vector<LogCut>{{"acme/runs/2/log", t + 6, 512},
                                                                 {"acme/runs/2/log", t + 8, 100}}));
  EXPECT_EQ(recent_log_cuts(t + 8).size(), 2u);
}

}  // namespace halvorix::exec::log_cuts_test
