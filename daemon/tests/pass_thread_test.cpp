// The `pass <repo>` thread's body: a pass that panics is contained in its
// thread with the outcome and journal line the operator reads, and the
// queued reasons decide whether the pass's forge calls count as live work.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon::pass_thread_test {

using events_test::EventsTest;

class PassThreadTest : public EventsTest {
 protected:
  // A service whose forge client maker notes whether the pass's work is live
  // and then throws (a panic in the pass) or fails.
  void use_factory(bool throws) {
    end_service(service);
    auto live = live_seen;
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home, disk,
        [live, throws](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          live->push_back(seam::current_why().live_work);
          if (throws) throw std::runtime_error("the forge maker broke");
          return fail("no forge here");
        });
    events::attach_events(service);
    service->panics = std::make_shared<PanicLog>();
  }

  // Runs one pass thread body for the repo as the loop's pass hands it over;
  // gives the name it reported on the channel.
  std::optional<std::string> pass(const Repo& repo) {
    service->running_passes.lock()->emplace(repo.repo, RunningPass{std::chrono::steady_clock::now(), false});
    auto channel = std::make_shared<PassChannel>();
    {
      PassChannel::Sender sender(channel);
      pass_thread_main(PassTask{repo, sender, "acme " + repo.repo, service});
    }
    return channel->receive_until(std::chrono::steady_clock::now());
  }

  std::shared_ptr<std::vector<bool>> live_seen = std::make_shared<std::vector<bool>>();
};

TEST_F(PassThreadTest, APanickingPassIsContainedAndTold) {
  const Repo repo = add_repo("acme/web");
  use_factory(true);
  seam::journal_reset();
  events::mark_repo_due(*service, "acme/web", "mark");
  events::mark_repo_due(*service, "acme/web", "push");

  ::testing::internal::CaptureStderr();
  const auto reported = pass(repo);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reported, "acme/web");
  ASSERT_FALSE(live_seen->empty()) << "the pass never asked for its forge client";
  EXPECT_TRUE(live_seen->front());
  const auto outcomes = *service->pass_outcomes.lock();
  ASSERT_TRUE(outcomes.contains("acme/web"));
  EXPECT_EQ(outcomes.at("acme/web").why, "the pass panicked: the forge maker broke");
  EXPECT_EQ(outcomes.at("acme/web").shown,
            "its pass could not run on Halvorix's side (its operator reads why); it is tried again");
  EXPECT_NE(err.find("acme acme/web: its pass: the pass panicked: the forge maker broke"), std::string::npos) << err;
  const auto panics = recent_panics(*service->panics, core::now_unix_secs());
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics.front().message, "the forge maker broke");
  // The repo is free again and its reasons were handled.
  EXPECT_TRUE(service->running_passes.lock()->empty());
  EXPECT_TRUE(events::take_due_reasons(*service, "acme/web").empty());
  EXPECT_EQ(service->recent_waits.lock()->size(), 2u);
  EXPECT_TRUE(events::repo_work_lock(*service, "acme/web")->try_lock().has_value());
  EXPECT_FALSE(seam::current_why().live_work);
}

TEST_F(PassThreadTest, OnlyArrivalChangeAndPushMakeThePassLive) {
  const Repo repo = add_repo("acme/web");
  use_factory(false);
  struct Case {
    std::vector<std::string> reasons;
    bool live;
  };
  const Case cases[] = {
      {{}, false},
      {{"mark"}, false},
      {{"mark", "push"}, true},
      {{"arrival"}, true},
      {{"change", "check"}, true},
      {{"pushes", "Push", "landed"}, false},
  };
  for (const Case& c : cases) {
    live_seen->clear();
    for (const auto& r : c.reasons) events::mark_repo_due(*service, "acme/web", r);
    ASSERT_EQ(pass(repo), "acme/web");
    ASSERT_FALSE(live_seen->empty());
    EXPECT_EQ(live_seen->front(), c.live) << ::testing::PrintToString(c.reasons);
    // A pass that fails on its own keeps its outcome; nothing of it is a panic.
    EXPECT_TRUE(service->pass_outcomes.lock()->contains("acme/web"));
  }
  EXPECT_TRUE(recent_panics(*service->panics, core::now_unix_secs()).empty());
}

TEST_F(PassThreadTest, APassGivesWayToAStepAndTouchesNothing) {
  const Repo repo = add_repo("acme/web");
  use_factory(false);
  const core::Waiting earlier{"git said no", "its pass failed", {}};
  (*service->pass_outcomes.lock())["acme/web"] = earlier;
  events::mark_repo_due(*service, "acme/web", "push");
  // A step holds the repo on a thread of its own while the pass comes.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  auto lock = events::repo_work_lock(*service, "acme/web");
  std::thread step([&] {
    auto guard = lock->lock();
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_TRUE(events_test::eventually([&] { return held.load(); }));
  EXPECT_EQ(pass(repo), "acme/web");
  done = true;
  step.join();
  EXPECT_TRUE(live_seen->empty()) << "the pass ran while a step held the repo";
  EXPECT_TRUE(service->running_passes.lock()->empty());
  EXPECT_EQ(service->pass_outcomes.lock()->at("acme/web").why, earlier.why);
  EXPECT_EQ(events::take_due_reasons(*service, "acme/web").size(), 1u) << "the step's reasons stay queued";
  EXPECT_FALSE(seam::current_why().live_work);
}

}  // namespace halvorix::daemon::pass_thread_test
