// The service's road to its hooks: a raised notice queued and woken into a
// delivery run, the run's heals, and the landed `notify` step, with a
// receiver of ours over HTTPS on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/events/events.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/work/feed_step.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::hooks_service_test {

using Res = halvorix::testing::TlsHttpAnswer;

class HooksService : public plain_service_test::PlainServiceTest {
 protected:
  halvorix::testing::TlsHttpFake receiver;
  std::mutex mu;
  std::vector<nlohmann::json> got;
  std::atomic<int> status{204};
  uint16_t port = 0;

  void SetUp() override {
    PlainServiceTest::SetUp();
    service->heals = std::make_shared<HealLog>();
    // The receiver is on this machine: the operator's switch lets hooks reach it.
    std::ofstream(home / "seams.yaml") << "private_webhooks: true\n";
    std::ofstream(home / "ca.pem") << halvorix::testing::test_certificates().ca_pem;
    ::setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
    port = receiver.start([this](const halvorix::testing::TlsHttpRequest& req) {
      {
        std::lock_guard g(mu);
        got.push_back(nlohmann::json::parse(req.body, nullptr, false));
      }
      return std::optional<Res>(Res{status.load()});
    });
    write_key("config/hooks.yaml",
              fmt::format("hooks:\n  chat:\n    events: [work.item]\n    webhook: {{url: 'https://127.0.0.1:{}/in/t0k'}}\n", port));
    link_event_hooks(service);
    hooks::link_service_hooks(service);
  }
  void TearDown() override {
    // A delivery run still going reads the environment and the receiver.
    EXPECT_TRUE(wait_for_errands(std::chrono::seconds(60)));
    receiver.stop();
    ::unsetenv("SSL_CERT_FILE");
    PlainServiceTest::TearDown();
  }
  size_t received() {
    std::lock_guard g(mu);
    return got.size();
  }
};

TEST_F(HooksService, ARaisedNoticeWakesADeliveryAndArrivesOnceEachInOrder) {
  const auto queue = events::events_hooks(*service)->queue_hook_notice;
  ASSERT_TRUE(queue);
  for (int i = 0; i < 4; ++i) {
    events::HookNotice n{"work.item", "acme", fmt::format("item {}", i), "body", std::string("acme/web"), "", nlohmann::json::object()};
    const Status queued = queue(*service, n, core::now_unix_secs());
    ASSERT_TRUE(queued) << queued.error().to_string();
  }
  ASSERT_TRUE(halvorix::testing::eventually([&] { return received() >= 4 && read_key("hooks/outbox.json") == "[]"; },
                                            std::chrono::seconds(60)));
  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i]["title"], fmt::format("item {}", i));
  EXPECT_EQ(got[0]["repo"], "acme/web");
  EXPECT_TRUE(got[0]["url"].is_null());
}

TEST_F(HooksService, ARunsFailuresAreHealsAndTheLandedStepSendsToItsHook) {
  status = 500;
  ASSERT_TRUE(hooks::queue_service_notice(
      *service, hooks::notice_of({"work.item", "acme", "t", "b", std::nullopt, "", nlohmann::json::object()}), 100));
  hooks::deliver_hooks_body(*service, 100);
  const auto heals = recent_heals(*service->heals, ts());
  ASSERT_FALSE(heals.empty());
  EXPECT_EQ(heals.back().kind, "hook.retried");
  EXPECT_EQ(heals.back().subject, "hooks");
  EXPECT_EQ(heals.back().detail, "work.item \u2192 chat: try 1 failed (the webhook answered 500), next in 30 s");

  status = 204;
  const auto notify = service->landed_parts.lock()->notify;
  ASSERT_TRUE(notify);
  HookEvent landed{"move.landed", "acme", "acme/web", "abc1234 merged into main", "main", "abc1234"};
  ASSERT_TRUE(notify(*service, "chat", landed));
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["event"], "move.landed");
    EXPECT_EQ(got.back()["data"]["commit"], "abc1234");
  }
  const Status missing = notify(*service, "pager", landed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().payload_as<core::Config>());
  EXPECT_EQ(missing.error().to_string(), "no hook `pager` in the hooks file");
}

TEST_F(HooksService, AFeedStepQueuesEachRaisedAlarmForTheHooksThatChoseItOnce) {
  write_key("config/hooks.yaml",
            fmt::format("hooks:\n  chat:\n    events: [update.pause]\n    webhook: {{url: 'https://127.0.0.1:{}/in/t0k'}}\n",
                        port));
  std::ofstream(home / "pause") << "";
  feed_step(*service);
  feed_step(*service);  // still raised: nothing more is queued
  ASSERT_TRUE(halvorix::testing::eventually([&] { return received() >= 1 && read_key("hooks/outbox.json") == "[]"; },
                                            std::chrono::seconds(60)));
  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"], "update.pause");
  EXPECT_EQ(got[0]["title"], "update.pause acme");
  EXPECT_EQ(got[0]["data"]["alarm"], "update.pause");
  EXPECT_EQ(got[0]["data"]["id"], fmt::format("alarm:update.pause:acme:{}:raised", got[0]["data"]["since"].get<uint64_t>()));
}

}  // namespace halvorix::daemon::hooks_service_test
