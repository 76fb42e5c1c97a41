// The small helpers other daemon parts share: random hex, the CSRF token,
// the count of work in flight with its guard and the check job's entry
// counted in it, the swap's quiet test, and the answer pool's wait estimate.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "daemon/boot/work_in_flight.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/web/pool_wait.hpp"
#include "daemon/web/web_routes.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::work_in_flight_test {

namespace fs = std::filesystem;

TEST(SmallHelpers, RandomHexAndCsrfTokens) {
  auto hex = random_hex(16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*random_hex(16), *hex);
  const std::string a = csrf_token_for("secret-a");
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(csrf_token_for("secret-a"), a);
  EXPECT_NE(csrf_token_for("secret-b"), a);
}

TEST(WorkInFlight, AGuardCountsOnceHoweverItIsReleased) {
  const uint64_t before = work_in_flight();
  enter_work_after_pause(fs::path("/nonexistent-home"));
  {
    WorkGuard g = WorkGuard::entered();
    EXPECT_EQ(work_in_flight(), before + 1);
    WorkGuard moved = std::move(g);
    EXPECT_FALSE(g.armed());
    std::thread a([&] { moved.release(); });
    std::thread b([&] { moved.release(); });
    a.join();
    b.join();
  }
  EXPECT_EQ(work_in_flight(), before);
  leave_work();  // never below zero
  EXPECT_EQ(work_in_flight(), before == 0 ? 0 : before - 1);
  if (before > 0) enter_work_after_pause(fs::path("/nonexistent-home"));
}

TEST(WorkInFlight, WorkWaitsOutAFreshMarkerAndTheSwapSeesItQuiet) {
  testing::TempDir home{"hx-work"};
  EXPECT_FALSE(quiet_for_swap(home.path()));  // no marker: no swap
  std::ofstream(home.path() / "drain") << "";
  EXPECT_TRUE(quiet_for_swap(home.path()));
  std::atomic<bool> entered{false};
  std::thread worker([&] {
    enter_work_after_pause(home.path());
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(entered.load());
  EXPECT_TRUE(quiet_for_swap(home.path()));
  fs::remove(home.path() / "drain");
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  worker.join();
  std::ofstream(home.path() / "pause") << "";
  EXPECT_FALSE(quiet_for_swap(home.path()));  // the work that entered is in flight
  leave_work();
  EXPECT_TRUE(quiet_for_swap(home.path()));
}

TEST(WorkInFlight, AJobEntryThatCannotBeWrittenGivesTheCountBack) {
  testing::TempDir dir{"hx-work"};
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / "runs") << "a file where the folder should be";
  JobRunEntry e;
  e.id = "acme.1";
  e.tenant = "acme";
  const uint64_t before = work_in_flight();
  EXPECT_FALSE(start_job_entry(home, e));
  EXPECT_EQ(work_in_flight(), before);
  fs::remove(home / "runs");
  {
    auto running = start_job_entry(home, e);
    ASSERT_TRUE(running) << running.error().to_string();
    EXPECT_TRUE(fs::exists(home / "runs" / "acme.1" / "entry.json"));
    EXPECT_EQ(work_in_flight(), before + 1);
  }
  EXPECT_EQ(work_in_flight(), before);
}

TEST(PoolWait, EstimateByTheRules) {
  struct Case {
    AnswerPoolState pool;
    size_t most;
    double want;
  } cases[] = {
      {{.queued = 1, .idle = 2, .live = 8, .youngest_secs = {}, .typical_secs = 3}, 8, 0},  // an idle thread
      {{.queued = 4, .idle = 0, .live = 3, .youngest_secs = {}, .typical_secs = 3}, 8, 0},  // room for a thread
      {{.queued = 3, .idle = 0, .live = 8, .youngest_secs = {}, .typical_secs = 2}, 8, 1},  // 2 x 4 / 8
      {{.queued = 3, .idle = 0, .live = 8, .youngest_secs = 5, .typical_secs = 2}, 8, 2.5},
      {{.queued = 0, .idle = 0, .live = 1, .youngest_secs = 0.5, .typical_secs = 2}, 1, 2},
      {{.queued = 1, .idle = 0, .live = 0, .youngest_secs = {}, .typical_secs = 2}, 0, 4},  // most 0 counts as 1
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pool_wait_estimate(c.pool, c.most), c.want);
}

}  // namespace halvorix::daemon::work_in_flight_test
