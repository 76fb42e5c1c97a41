// The hooks outbox through the built daemon: notices a daemon left queued
// when it was killed in the middle of a delivery are delivered by the next
// daemon, once each and in order, and the outbox is empty after.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/hooks/hooks_file.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/tests/acme_road_fixture.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::hooks_daemon_road_test {

using Res = halvorix::testing::TlsHttpAnswer;
using json = nlohmann::json;
using namespace std::chrono_literals;

class HooksDaemonRoad : public acme_road::AcmeRoadTest {
 protected:
  void SetUp() override {
    AcmeRoadTest::SetUp();
    // The receiver is on this machine: the operator's switch lets hooks reach it.
    std::ofstream(home() / "seams.yaml", std::ios::app) << "private_webhooks: true\n";
    port = receiver.start([this](const halvorix::testing::TlsHttpRequest& req) {
      std::unique_lock g(mu);
      const json body = json::parse(req.body, nullptr, false);
      if (hold) {
        held.push_back(body);
        cv.notify_all();
        cv.wait_for(g, 120s, [&] { return !hold; });
        return std::optional<Res>();  // the daemon that sent it is gone
      }
      answered.push_back(body);
      return std::optional<Res>(Res{204});
    });
    hooks_text = fmt::format("hooks:\n  chat:\n    events: [work.item]\n    webhook: {{url: 'https://127.0.0.1:{}/in/t0k'}}\n", port);
    ASSERT_TRUE(seam::store_write(ts(), "config/hooks.yaml", hooks_text));
  }
  void TearDown() override {
    {
      std::lock_guard g(mu);
      hold = false;
    }
    cv.notify_all();
    receiver.stop();
    AcmeRoadTest::TearDown();
  }
  json outbox() {
    auto bytes = seam::store_read(ts(), hooks::kOutboxKey);
    return bytes && *bytes ? json::parse(**bytes, nullptr, false) : json();
  }

  halvorix::testing::TlsHttpFake receiver;
  uint16_t port = 0;
  std::string hooks_text;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  std::vector<json> held, answered;
};

TEST_F(HooksDaemonRoad, NoticesQueuedWhenADaemonWasKilledArriveOnceEachInOrderFromTheNext) {
  auto hooks = hooks::parse_hooks_file(hooks_text);
  ASSERT_TRUE(hooks) << hooks.error().to_string();
  for (int i = 0; i < 3; ++i) {
    seam::Notice n;
    n.event = "work.item";
    n.tenant = "acme";
    n.title = fmt::format("item {}", i);
    n.body = "red";
    ASSERT_TRUE(hooks::enqueue_hook_notice(ts(), *hooks, n, 1));
  }

  // The first daemon's delivery is held on the wire, and the daemon killed.
  auto first = start();
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 120s, [&] { return !held.empty(); })) << first->err();
    EXPECT_EQ(held[0]["title"], "item 0");
  }
  first->kill_now();
  ASSERT_EQ(outbox().size(), 3u) << outbox().dump();
  {
    std::lock_guard g(mu);
    hold = false;
  }
  cv.notify_all();

  // The next daemon delivers what was left, in order, and empties the outbox.
  auto second = start();
  ASSERT_TRUE(daemon_proc::eventually(
      *second, [&] { return outbox() == json::array(); }, 120s, 200ms))
      << second->err() << outbox().dump();
  std::lock_guard g(mu);
  std::vector<std::string> titles;
  for (const json& n : answered) titles.push_back(n["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"item 0", "item 1", "item 2"}));
  EXPECT_FALSE(seam::store_read(ts(), hooks::kDeadKey).value());
}

}  // namespace halvorix::daemon::hooks_daemon_road_test
