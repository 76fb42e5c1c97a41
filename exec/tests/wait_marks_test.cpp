// The wait marks that hold background work back: one table of the process,
// driven here with instants of the test's own.

#include <gtest/gtest.h>

#include "exec/tests/exec_fixtures.hpp"
#include "exec/waiting_work.hpp"

namespace halvorix::exec {
namespace {

using namespace std::chrono_literals;

TEST(WaitMarks, MarksLapseAfterAMinuteAndCountFromTheLatestWait) {
  const WaitInstant t0 = std::chrono::steady_clock::now();
  const std::string a = fixtures::unique_name("wait-a");
  const std::string b = fixtures::unique_name("wait-b");
  EXPECT_FALSE(recent_wait(a, t0));

  JobNeed background;
  background.background = true;
  mark_wait(a, background, t0);
  EXPECT_FALSE(recent_wait(a, t0));

  mark_wait(a, JobNeed{}, t0);
  mark_wait(b, JobNeed{}, t0 + 30s);
  EXPECT_EQ(recent_wait(a, t0 + 59s), t0);
  // A background request leaves a present mark as it is.
  mark_wait(a, background, t0 + 10s);
  EXPECT_EQ(recent_wait(a, t0 + 59s), t0);
  // A look at b, 60 s after a's mark, removes a's mark too.
  EXPECT_EQ(recent_wait(b, t0 + 60s), t0 + 30s);
  mark_wait(b, JobNeed{}, t0 + 40s);  // the later wait replaces the earlier one
  EXPECT_FALSE(recent_wait(a, t0 + 1s));
  EXPECT_EQ(recent_wait(b, t0 + 99s), t0 + 40s);

  EXPECT_EQ(background_wait_note("own", b, t0 + 40s + 12700ms),
            "own: other work has waited for it for 12 s, and background work takes only capacity nothing else "
            "wants");
  EXPECT_EQ(background_wait_note("own", b, t0), "own: other work has waited for it for 0 s, and background work takes "
                                                "only capacity nothing else wants");
  EXPECT_FALSE(background_wait_note("own", b, t0 + 100s));
}

}  // namespace
}  // namespace halvorix::exec
