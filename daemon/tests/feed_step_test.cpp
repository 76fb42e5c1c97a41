// The feed step: an alarm's raise, its silent fade and its clearing two
// steps after it went, the heartbeat's interval, the subjects' repo, change
// and branch, and the raised alarms queued for the tenant's hooks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/work/feed_step.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::feed_step_test {

class FeedStep : public plain_service_test::PlainServiceTest {
 protected:
  std::vector<events::FeedEvent> feed(std::string_view kind) {
    std::vector<events::FeedEvent> out;
    for (const auto& e : events::events_of(*service).feed.lock()->events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  void pause(bool on) {
    if (on) std::ofstream(home / "pause") << "";
    else std::filesystem::remove(home / "pause");
  }
};

TEST_F(FeedStep, AnAlarmIsRaisedOnceFadesSilentlyForOneStepAndClearsOnTheSecond) {
  pause(true);
  feed_step(*service);
  feed_step(*service);
  auto said = feed("pause");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].state, "raised");
  EXPECT_EQ(said[0].from, "acme");  // a subject with no "/" is a branch
  EXPECT_EQ(said[0].detail, "update.pause: an update is swapping the daemon in; nothing new starts until it resumes");
  const uint64_t since = said[0].data["since"].get<uint64_t>();
  EXPECT_EQ(said[0].data["id"], fmt::format("alarm:update.pause:acme:{}:raised", since));

  pause(false);
  feed_step(*service);  // gone once: fading, no event
  pause(true);
  feed_step(*service);  // back: active again with its first time
  EXPECT_EQ(feed("pause").size(), 1u);

  pause(false);
  feed_step(*service);
  EXPECT_EQ(feed("pause").size(), 1u);
  feed_step(*service);  // gone twice in a row: cleared
  said = feed("pause");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].state, "cleared");
  EXPECT_EQ(said[1].detail, "update.pause");
  EXPECT_EQ(said[1].data["since"], since);
  EXPECT_EQ(said[1].data["id"], fmt::format("alarm:update.pause:acme:{}:cleared", since));
}

TEST_F(FeedStep, TheHeartbeatWaitsForTheLongestOfTheLastPassesAndNeverComesFirst) {
  service->loop_record.lock()->pass_secs = {5, 40, 12};
  feed_step(*service);
  EXPECT_TRUE(feed("heartbeat").empty());  // the first step only starts the clock
  auto set_last = [&](int secs_ago) {
    events::events_of(*service).feed.lock()->last_heartbeat =
        std::chrono::steady_clock::now() - std::chrono::seconds(secs_ago);
  };
  set_last(39);
  feed_step(*service);
  EXPECT_TRUE(feed("heartbeat").empty());
  set_last(41);
  feed_step(*service);
  auto beats = feed("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].state, "alive");
  EXPECT_EQ(beats[0].from, "acme");
  EXPECT_EQ(beats[0].data["every"], 40);

  service->loop_record.lock()->pass_secs = {5, 12};
  set_last(21);
  feed_step(*service);
  beats = feed("heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[1].data["every"], 20);
}

TEST(FeedStepWords, SubjectsAndKinds) {
  struct Case {
    std::string_view subject;
    AlarmSubject parts;
  };
  for (const Case& c : {Case{"acme/app #12", {"acme/app", 12, ""}}, Case{"acme/app #+7", {"acme/app", 7, ""}},
                        Case{"acme/app fix-x", {"acme/app", std::nullopt, "fix-x"}},
                        Case{"acme/app #1x", {"acme/app", std::nullopt, "#1x"}},
                        Case{"acme/app #-7", {"acme/app", std::nullopt, "#-7"}},
                        Case{"acme/app #", {"acme/app", std::nullopt, "#"}},
                        Case{"acme/app #+", {"acme/app", std::nullopt, "#+"}},
                        Case{"acme/app #18446744073709551616", {"acme/app", std::nullopt, "#18446744073709551616"}},
                        Case{"box one", {"", std::nullopt, "box one"}}, Case{"acme/app", {"acme/app", std::nullopt, ""}}})
    EXPECT_EQ(alarm_subject_parts(c.subject), c.parts) << c.subject;
  EXPECT_EQ(alarm_event_kind("update.pause"), "pause");
  EXPECT_EQ(alarm_event_kind("judging.paused"), "pause");
  EXPECT_EQ(alarm_event_kind("projection.stale"), "stale");
  EXPECT_EQ(alarm_event_kind("check.unplaceable"), "stall");
  EXPECT_EQ(alarm_event_kind("target.red"), "alarm");
  // Standing is its own list: a pause may be standing or not, an alarm may be.
  EXPECT_TRUE(is_standing_alarm_kind("judging.paused"));
  EXPECT_FALSE(is_standing_alarm_kind("update.pause"));
  EXPECT_TRUE(is_standing_alarm_kind("move.error"));
  EXPECT_EQ(alarm_event_kind("move.error"), "alarm");
  EXPECT_FALSE(is_standing_alarm_kind("stall"));
}

}  // namespace halvorix::daemon::feed_step_test
