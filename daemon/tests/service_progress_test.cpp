// Pass progress: stalled passes abandoned and their end noted, stop reasons
// kept first-come, and the summary of how long noted reasons waited.

#include <gtest/gtest.h>

#include "daemon/boot/heal_log.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_progress_test {

using service_test::ServiceTest;

// Checks how the daemon deals with passes that may have hung. The tests plant entries in
// running_passes by hand, so no real pass has to run, and the fixture sets a 50 ms interval so
// that a pass soon counts as old. The service then judges a pass by its age and by its progress
// record, which also carries the stop reason. That record must exist before a stop is asked for,
// or the reason has nowhere to go.
class ProgressTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service = start();
    service->interval = std::chrono::milliseconds(50);
  }
  // Replaces any entry of the repo with a pass that began the given time ago. Only the map
  // changes; a progress record has to be made separately.
  void running(const std::string& repo, std::chrono::milliseconds ago) {
    (*service->running_passes.lock())[repo] = RunningPass{std::chrono::steady_clock::now() - ago, false};
  }
  std::vector<Heal> heals() { return recent_heals(*service->heals, ts()); }
};

TEST_F(ProgressTest, AStalledPassIsAbandonedOnceAndItsEndIsNoted) {
  running("acme/stuck", std::chrono::milliseconds(2000));
  auto progress = pass_progress(*service, "acme/stuck");
  abandon_stalled_passes(*service);
  abandon_stalled_passes(*service);  // already abandoned: nothing more

  EXPECT_TRUE(service->running_passes.lock()->at("acme/stuck").abandoned);
  EXPECT_EQ(pass_progress_flag(*progress), kStopAbandoned);
  auto h = heals();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].kind, "pass.abandoned");
  EXPECT_EQ(h[0].subject, "acme/stuck");
  // Times print in whole seconds, so the 50 ms interval reads as a bound of 0 s and the age of
  // 2000 ms as 2 s.
  EXPECT_EQ(h[0].detail,
            "pass acme/stuck has run 2 s (bound 0 s), in the daemon's own work, in no outbound call with no "
            "progress; it stops at its next move, keeping what it worked out, and the loop starts this repo again "
            "once it ends");

  // Since the entry is marked abandoned, ending it adds a second heal and queues a reason for the
  // repo besides removing the entry.
  finish_repo_pass(*service, "acme/stuck", std::nullopt);
  EXPECT_FALSE(service->running_passes.lock()->contains("acme/stuck"));
  h = heals();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].kind, "pass.resumed");
  EXPECT_EQ(h[1].detail, "its pass ended after 2 s; the repo is passed again as usual");
  auto events = service->events.lock();
  ASSERT_TRUE(events->pending_reasons.contains("acme/stuck"));
  EXPECT_EQ(events->pending_reasons.at("acme/stuck").front().reason, "mark");
}

TEST_F(ProgressTest, PassesThatProgressOrAreYoungAreLeftRunning) {
  running("acme/busy", std::chrono::milliseconds(2000));
  // The fresh mark is what saves this pass: at the same age and interval, the unmarked one above
  // was abandoned.
  touch_pass_progress(*pass_progress(*service, "acme/busy"));
  running("acme/young", std::chrono::milliseconds(0));
  abandon_stalled_passes(*service);
  auto map = *service->running_passes.lock();
  EXPECT_FALSE(map.at("acme/busy").abandoned);
  EXPECT_FALSE(map.at("acme/young").abandoned);
  EXPECT_TRUE(heals().empty());
  // An ordinary end notes nothing and clears the repo's problem.
  (*service->pass_problems.lock())["acme/busy"] = PassProblem{"d", "t"};
  finish_repo_pass(*service, "acme/busy", std::nullopt);
  EXPECT_TRUE(heals().empty());
  EXPECT_FALSE(service->pass_problems.lock()->contains("acme/busy"));
}

TEST_F(ProgressTest, StallTextsListPassesQuietPastTheThreshold) {
  service->interval = std::chrono::seconds(600);
  running("acme/young", std::chrono::milliseconds(10'000));
  // Ages are cut to whole seconds, so 300.5 s prints as 300 s with nearly half a second to spare
  // for a slow run.
  running("acme/quiet", std::chrono::milliseconds(300'500));
  running("acme/marked", std::chrono::milliseconds(300'500));
  // A progress mark 200 s old: quiet for 200 s, listed past 120 s but not 250 s.
  pass_progress(*service, "acme/marked")
      ->last_progress.store((std::chrono::steady_clock::now() - std::chrono::seconds(200)).time_since_epoch().count());
  // The argument decides what is listed, not the interval: both passes are well within the 600 s
  // bound and still appear.
  const std::vector<std::string> lines = stall_texts(*service, 120);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "pass acme/marked has run 300 s (bound 600 s), in the daemon's own work, in no outbound call");
  EXPECT_EQ(lines[1], "pass acme/quiet has run 300 s (bound 600 s), in the daemon's own work, in no outbound call");
  EXPECT_EQ(idle_secs_for_label(*service, "acme/marked", service->running_passes.lock()->at("acme/marked").started),
            200u);
  // Without a mark, quiet time counts from the start: acme/quiet has 300 s and stays listed,
  // acme/marked has 200 s and drops out.
  EXPECT_EQ(stall_texts(*service, 250).size(), 1u);
}

TEST(StuckText, SaysWhatRanHowLongAndWhereItIs) {
  bound::OutboundCall call;
  call.kind = "http";
  call.target = "GET https://forge.example/api";
  call.secs = 30;
  EXPECT_EQ(stuck_text(StallRecord{"pass", "acme/app", call, 400, 20}),
            "pass acme/app has run 400 s (bound 20 s), stuck in http `GET https://forge.example/api` for 30 s");
  EXPECT_EQ(stuck_text(StallRecord{"step (an event's)", "acme/app", std::nullopt, 25, 20}),
            "step (an event's) acme/app has run 25 s (bound 20 s), in the daemon's own work, in no outbound call");
}

TEST_F(ProgressTest, TheFirstStopReasonStaysUntilTheNextPass) {
  EXPECT_FALSE(ask_pass_to_stop(*service, "acme/app", 1));  // no record yet
  auto progress = pass_progress(*service, "acme/app");
  EXPECT_FALSE(since_pass_progress(*progress));
  EXPECT_TRUE(ask_pass_to_stop(*service, "acme/app", kStopMarkedAgain));
  // True says that a record was there to ask, not that this reason was taken; the flag still holds
  // the first one.
  EXPECT_TRUE(ask_pass_to_stop(*service, "acme/app", kStopAbandoned));
  EXPECT_EQ(pass_progress_flag(*progress), kStopMarkedAgain);
  drop_pass_progress(*service, "acme/app");
  EXPECT_EQ(pass_progress_flag(*pass_progress(*service, "acme/app")), kNoStop);
}

TEST(HandledReasons, PercentilesRoundToTheNearestIndex) {
  std::deque<std::pair<std::string, uint64_t>> ring{{"push", 10}, {"mark", 20}, {"push", 30}, {"push", 40}};
  // For the sorted waits 10, 20, 30, 40 the median index is 0.5 * 3 = 1.5, rounded to 2, which
  // gives 30; for p90 it is 2.7, rounded to 3, which gives 40.
  HandledSummary s = summarize_handled_reasons(ring);
  EXPECT_EQ(s.all.events, 4u);
  EXPECT_EQ(s.all.p50_ms, 30u);
  EXPECT_EQ(s.all.p90_ms, 40u);
  EXPECT_EQ(s.by_kind.at("mark").p50_ms, 20u);
  EXPECT_EQ(s.by_kind.at("mark").p90_ms, 20u);
  EXPECT_EQ(s.by_kind.at("push").p50_ms, 30u);
  EXPECT_EQ(summarize_handled_reasons({}).all.p90_ms, 0u);
}

}  // namespace halvorix::daemon::service_progress_test
