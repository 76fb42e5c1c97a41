#include "exec/progress_watch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exec/run_findings.hpp"

namespace halvorix::exec::progress_watch_test {

using namespace std::chrono_literals;

// A clock the test moves and the samples it gives: no real waiting.
struct WatchFixture : ::testing::Test {
  WatchClock::time_point now = WatchClock::time_point() + 1000h;
  WatchSample next;
  bool sampled = true;
  int samples = 0;
  void SetUp() override {
    set_watch_seams(WatchSeams{[this] { return now; },
                               [this](uint32_t) -> std::optional<WatchSample> {
                                 ++samples;
                                 if (!sampled) return std::nullopt;
                                 return next;
                               }});
  }
  void TearDown() override { set_watch_seams({}); }

  // Steps the clock a second at a time for `secs`, the job printing
  // `printed(t)` bytes and using `cpu(t)` hundredths by second t; the first
  // note and when it came.
  std::pair<std::optional<std::string>, double> follow(ProgressWatch& w, double secs,
                                                        const std::function<uint64_t(double)>& printed,
                                                        const std::function<uint64_t(double)>& cpu) {
    for (double t = 0; t <= secs; t += 1) {
      next.cpu = cpu(t);
      if (auto note = check_progress(w, 1, printed(t))) return {note, t};
      now += 1s;
    }
    return {std::nullopt, secs};
  }
};

TEST_F(WatchFixture, SamplesAQuarterOfTheWindowApartWithinBounds) {
  for (auto [window, interval] : std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>{
           {600s, 10s}, {400ms, 200ms}, {20s, 5s}}) {
    ProgressWatch w(window, "m|a", now_ms());
    EXPECT_FALSE(check_progress(w, 1, 0));
    EXPECT_EQ(w.next_check - now, interval);
  }
}

TEST_F(WatchFixture, QuietForItsWindowIsStalledWhilePrintingOrWorkingIsNot) {
  // Printing a byte now and then: never stalled, whatever its CPU.
  ProgressWatch steady(60s, "m|steady", now_ms());
  auto printing = follow(steady, 3600, [](double t) { return uint64_t(t / 20); }, [](double) { return 0; });
  EXPECT_FALSE(printing.first) << *printing.first;
  EXPECT_LE(*longest_quiet(steady), 30s);

  // A steady 1.2% of a processor passes q + 3 at about 18 s of quiet.
  ProgressWatch busy(600s, "m|busy", now_ms());
  EXPECT_FALSE(follow(busy, 3600, [](double) { return 0; }, [](double t) { return uint64_t(t * 1.2); }).first);
  EXPECT_LE(*longest_quiet(busy), 30s);

  // An even 1% never gets past q + 3: stalled when the window ends.
  ProgressWatch idle(600s, "m|idle", now_ms());
  auto [note, at] = follow(idle, 3600, [](double) { return 7; }, [](double t) { return uint64_t(t); });
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "stalled: no output and no CPU for 600 s (its quiet window); no check result, it runs again");
  EXPECT_TRUE(is_quiet_stall(*note));
  EXPECT_NEAR(at, 600, 10);
  EXPECT_TRUE(first_stall_mark("m|idle"));

  // Its processes could not be read: never stalled.
  sampled = false;
  ProgressWatch unread(60s, "m|unread", now_ms());
  EXPECT_FALSE(follow(unread, 600, [](double) { return 0; }, [](double) { return 0; }).first);
}

TEST_F(WatchFixture, RunnableButGivenNoCpuIsStarved) {
  next.runnable = true;
  ProgressWatch w(60s, "m|starved", now_ms());
  auto [note, at] = follow(w, 600, [](double) { return 0; }, [](double) { return 5; });
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("starved: runnable but given no CPU for 60 s")) << *note;
  EXPECT_FALSE(is_quiet_stall(*note));
  // Not running, but its run-queue wait grew: starved too.
  next.runnable = false;
  next.waits_known = true;
  ProgressWatch waits(60s, "m|waits", now_ms());
  uint64_t wait = 0;
  for (int t = 0; t < 200; ++t, now += 1s) {
    next.wait = wait += 5;
    if (auto n = check_progress(waits, 1, 0)) {
      EXPECT_TRUE(n->starts_with("starved: ")) << *n;
      return;
    }
  }
  ADD_FAILURE() << "never starved";
}

TEST_F(WatchFixture, ASharedServiceNoteStopsTheJobsThatRanWhenItCame) {
  ProgressWatch before(std::nullopt, "m|svc", now_ms());
  EXPECT_FALSE(check_progress(before, 1, 0));
  EXPECT_EQ(samples, 0);  // no window: never sampled
  post_service_note("m|svc", "the shared service db is down");
  EXPECT_EQ(check_progress(before, 1, 0), "stalled: the shared service db is down");
  EXPECT_FALSE(is_quiet_stall(*check_progress(before, 1, 0)));
  ProgressWatch later(60s, "m|svc", now_ms() + 1000);
  EXPECT_FALSE(check_progress(later, 1, 0));
}

TEST(ProgressWatch, StallMarksSettleAndPsTimesRead) {
  const std::string key = "m|marks";
  EXPECT_FALSE(first_stall_mark(key));
  mark_stall(key);
  const uint64_t first = *first_stall_mark(key);
  settle_stall_marks(key, first - 1);
  EXPECT_EQ(first_stall_mark(key), first);
  settle_stall_marks(key, now_ms() + 1000);
  EXPECT_FALSE(first_stall_mark(key));

  EXPECT_EQ(read_ps_time("1-02:03:04"), 9'378'400u);
  EXPECT_EQ(read_ps_time("03:04"), 18'400u);
  EXPECT_FALSE(read_ps_time("x:04"));
  EXPECT_FALSE(read_ps_time("-1:00"));

  EXPECT_EQ(stall_note(false, "out\n  halvorix: starved: runnable but given no CPU for 9 s\n"),
            "starved: runnable but given no CPU for 9 s");
  EXPECT_FALSE(stall_note(true, "halvorix: starved: runnable\n"));
}

// The machine's own sample: this test's process and its children.
TEST(ProgressWatch, ASampleOfARealGroupCountsItsProcesses) {
  // The test leads a group of its own (a test runner need not start it as
  // one) and has used some CPU before the sample: 50 ms, five ticks.
  ASSERT_EQ(::setpgid(0, 0), 0);
  volatile uint64_t spin = 0;
  for (rusage ru{}; ::getrusage(RUSAGE_SELF, &ru) == 0 && ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec < 50000;)
    for (int i = 0; i < 1000000; ++i) spin = spin + uint64_t(i);
  auto s = sample_group(uint32_t(::getpid()));
  ASSERT_TRUE(s);
  EXPECT_GT(s->cpu, 0u);
  EXPECT_FALSE(sample_group(999'999'999u) && sample_group(999'999'999u)->cpu > 0);
}

}  // namespace halvorix::exec::progress_watch_test
