// The small helpers other daemon parts share: random hex, the CSRF token,
// the count of work in flight with its guard and the check job's ticket
// counted in it, the swap's quiet test, and the answer pool's wait estimate.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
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

// A check job's ticket: counted from its opening until its process is
// recorded as started, or until it ends; never given back twice.
class JobTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    entry.id = "acme.1";
    entry.tenant = "acme";
    entry.repo = "acme/app";
    entry.from = "feature";
    base = work_in_flight();
  }
  JobRunEntry stored() const {
    auto e = read_job_entry(slurp(home / "runs" / "acme.1" / "entry.json"));
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : JobRunEntry{};
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir{"hx-ticket"};
  fs::path home = dir.path() / "home";
  JobRunEntry entry;
  uint64_t base = 0;
};

TEST_F(JobTicketTest, AnEntryThatCannotBeWrittenGivesTheCountBack) {
  std::ofstream(home / "runs") << "a file where the folder should be";
  EXPECT_FALSE(open_job_ticket(home, entry));
  EXPECT_EQ(work_in_flight(), base);
  EXPECT_TRUE(fs::is_regular_file(home / "runs"));  // nothing removed
}

TEST_F(JobTicketTest, TheStartIsRecordedAndTheCountGivenBackOnceWhateverComesAfter) {
  // One unit held throughout: a ticket that gave its unit back twice would
  // take this one too.
  enter_work_after_pause(fs::path("/nonexistent-home"));
  base = work_in_flight();
  auto opened = open_job_ticket(home, entry);
  ASSERT_TRUE(opened) << opened.error().to_string();
  JobTicket& t = **opened;
  EXPECT_EQ(job_run_dir(t), home / "runs" / "acme.1");
  EXPECT_EQ(work_in_flight(), base + 1);
  job_started_as_group(t, 4242);
  EXPECT_EQ(stored().pgid, 4242u);
  EXPECT_EQ(work_in_flight(), base);
  job_started_as_job(t, "job-7");  // a second start records, and counts nothing
  EXPECT_EQ(stored().job, "job-7");
  EXPECT_EQ(stored().pgid, 4242u);
  EXPECT_EQ(work_in_flight(), base);
  // Counted again before the job takes up its end, then ended twice.
  job_recount(t);
  EXPECT_EQ(work_in_flight(), base + 1);
  job_finished(t);
  EXPECT_FALSE(fs::exists(home / "runs" / "acme.1"));
  EXPECT_EQ(work_in_flight(), base);
  job_finished(t);
  opened->reset();
  EXPECT_EQ(work_in_flight(), base);

  // Dropped while counted: one unit back; one that follows an earlier
  // daemon's process gives its unit back at once.
  {
    auto dropped = open_job_ticket(home, entry);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(work_in_flight(), base + 1);
  }
  EXPECT_EQ(work_in_flight(), base);
  EXPECT_FALSE(fs::exists(home / "runs" / "acme.1"));
  auto follows = open_job_ticket(home, entry);
  ASSERT_TRUE(follows);
  job_followed(**follows);
  EXPECT_EQ(work_in_flight(), base);
  follows->reset();
  EXPECT_EQ(work_in_flight(), base);
  leave_work();
}

TEST_F(JobTicketTest, ARegistryThatCannotRecordTheStartIsSaidAndTheCountStillGoesDown) {
  auto opened = open_job_ticket(home, entry);
  ASSERT_TRUE(opened);
  fs::remove_all(home / "runs" / "acme.1");
  std::ofstream(home / "runs" / "acme.1") << "in the way";
  ::testing::internal::CaptureStderr();
  job_started_as_group(**opened, 77);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("halvorix: run acme.1 (acme/app feature) started as process group 77, but the job registry "
                      "could not record it: "),
            std::string::npos)
      << said;
  EXPECT_EQ(work_in_flight(), base);
}

TEST_F(JobTicketTest, ACountedAgainJobWaitsOutAFreshPause) {
  auto opened = open_job_ticket(home, entry);
  ASSERT_TRUE(opened);
  job_started_as_group(**opened, 4242);
  std::ofstream(home / "pause") << "";
  EXPECT_TRUE(quiet_for_swap(home));  // its process runs on, carried by the next daemon
  std::atomic<bool> counted{false};
  std::thread taking_up([&] {
    job_recount(**opened);
    counted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(counted.load());
  EXPECT_TRUE(quiet_for_swap(home));
  fs::remove(home / "pause");
  ASSERT_TRUE(testing::eventually([&] { return counted.load(); }));
  taking_up.join();
  EXPECT_EQ(work_in_flight(), base + 1);
  opened->reset();
  EXPECT_EQ(work_in_flight(), base);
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
