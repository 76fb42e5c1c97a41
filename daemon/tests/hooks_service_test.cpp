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
#include "daemon/service/work/brain_step.hpp"
#include "daemon/service/work/feed_step.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::hooks_service_test {

using Res = halvorix::testing::TlsHttpAnswer;

// Deliveries really go over the wire: the receiver keeps each JSON body in `got` and answers with
// whatever `status` holds at that moment. Tests steer a delivery through `status` and the hooks
// file, then read `got`, the outbox and the heals.
class HooksService : public plain_service_test::PlainServiceTest {
 protected:
  halvorix::testing::TlsHttpFake receiver;
  // Guards `got`, which the receiver's handler fills while a test reads it.
  std::mutex mu;
  std::vector<nlohmann::json> got;
  // Atomic because the handler reads it without the lock. It starts as a success; a test sets 500
  // to make deliveries fail.
  std::atomic<int> status{204};
  uint16_t port = 0;

  void SetUp() override {
    PlainServiceTest::SetUp();
    service->heals = std::make_shared<HealLog>();
    // The receiver is on this machine: the operator's switch lets hooks reach it.
    std::ofstream(home / "seams.yaml") << "private_webhooks: true\n";
    // The receiver's certificate is signed by the test authority, so the sender must be pointed at
    // it or the TLS handshake fails.
    std::ofstream(home / "ca.pem") << halvorix::testing::test_certificates().ca_pem;
    ::setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
    // The port is known only once the receiver has started, so the hooks file that names it is
    // written after this. A body that is not JSON is kept as a discarded value instead of throwing
    // inside the handler.
    port = receiver.start([this](const halvorix::testing::TlsHttpRequest& req) {
      {
        // The body is recorded before the answer goes out, so a delivery the sender saw succeed is
        // already in `got`.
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
    // Stopped only after the wait above, so a late delivery cannot meet a closed receiver or lose
    // its certificate file.
    receiver.stop();
    ::unsetenv("SSL_CERT_FILE");
    PlainServiceTest::TearDown();
  }
  // Takes `mu` itself, and the mutex is not recursive: a test must not call this while it holds
  // the lock. The tests poll with it first and lock afterwards.
  size_t received() {
    std::lock_guard g(mu);
    return got.size();
  }
};

TEST_F(HooksService, ARaisedNoticeWakesADeliveryAndArrivesOnceEachInOrder) {
  // Taken from the service's event hooks and not called directly, so the test also covers the
  // linking done in `SetUp`.
  const auto queue = events::events_hooks(*service)->queue_hook_notice;
  ASSERT_TRUE(queue);
  for (int i = 0; i < 4; ++i) {
    events::HookNotice n{"work.item", "acme", fmt::format("item {}", i), "body", std::string("acme/web"), "", nlohmann::json::object()};
    const Status queued = queue(*service, n, core::now_unix_secs());
    ASSERT_TRUE(queued) << queued.error().to_string();
  }
  // Waits for the emptied outbox as well as the four bodies, because a notice is received before
  // its entry is dropped. Looking earlier could miss a second sending of the last one.
  ASSERT_TRUE(halvorix::testing::eventually([&] { return received() >= 4 && read_key("hooks/outbox.json") == "[]"; },
                                            std::chrono::seconds(60)));
  std::lock_guard g(mu);
  // The wait accepts four or more; exactly four shows that none was sent twice.
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i]["title"], fmt::format("item {}", i));
  EXPECT_EQ(got[0]["repo"], "acme/web");
  EXPECT_TRUE(got[0]["url"].is_null());
}

// A delivery starts only when one is due and the hooks file reads: an
// outbox due later, or a hooks file that does not read, starts nothing and
// leaves no heal.
TEST_F(HooksService, NothingDueOrAnUnreadableHooksFileStartsNoDelivery) {
  const uint64_t now = core::now_unix_secs();
  // Queued for an hour ahead, so at `now` the outbox is not empty but holds nothing due.
  ASSERT_TRUE(hooks::queue_service_notice(
      *service, hooks::notice_of({"work.item", "acme", "later", "b", std::nullopt, "", nlohmann::json::object()}),
      now + 3600));
  const std::string queued = read_key("hooks/outbox.json");
  hooks::hook_delivery_step(service);
  ASSERT_TRUE(wait_for_errands(std::chrono::seconds(60)));
  // The same bytes as before: the step neither sent the notice nor rewrote its entry.
  EXPECT_EQ(read_key("hooks/outbox.json"), queued);

  // This one is due at once, so from here only the broken hooks file can hold a delivery back.
  ASSERT_TRUE(hooks::queue_service_notice(
      *service, hooks::notice_of({"work.item", "acme", "now", "b", std::nullopt, "", nlohmann::json::object()}), now));
  const std::string due = read_key("hooks/outbox.json");
  // The list is never closed, so the text is not even valid YAML.
  write_key("config/hooks.yaml", "hooks: [not, a, map\n");
  // Starts the delivery directly, without the step used above, so the unreadable file has to be
  // noticed on this path too.
  hooks::start_hook_delivery(service);
  ASSERT_TRUE(wait_for_errands(std::chrono::seconds(60)));
  // Both notices are still queued unchanged, so a hooks file that does not read costs no notice.
  EXPECT_EQ(read_key("hooks/outbox.json"), due);
  EXPECT_EQ(received(), 0u);
  EXPECT_TRUE(recent_heals(*service->heals, ts()).empty());
  EXPECT_TRUE(failed_heals(*service->heals, ts(), core::now_unix_secs()).empty());
}

TEST_F(HooksService, ARunsFailuresAreHealsAndTheLandedStepSendsToItsHook) {
  status = 500;
  // Queued and delivered at the made-up time 100, so the result does not hang on the real clock.
  ASSERT_TRUE(hooks::queue_service_notice(
      *service, hooks::notice_of({"work.item", "acme", "t", "b", std::nullopt, "", nlohmann::json::object()}), 100));
  // The body of a run, called in this thread: its heals are there when it returns, with no
  // waiting.
  hooks::deliver_hooks_body(*service, 100);
  const auto heals = recent_heals(*service->heals, ts());
  ASSERT_FALSE(heals.empty());
  EXPECT_EQ(heals.back().kind, "hook.retried");
  EXPECT_EQ(heals.back().subject, "hooks");
  // The first failed try names the status the receiver gave and puts the next try 30 seconds
  // later.
  EXPECT_EQ(heals.back().detail, "work.item \u2192 chat: try 1 failed (the webhook answered 500), next in 30 s");

  status = 204;
  const auto notify = service->landed_parts.lock()->notify;
  ASSERT_TRUE(notify);
  // The hook `chat` chose only `work.item`, yet this `move.landed` reaches it: the landed step
  // picks its hook by name, not by the events the hook lists.
  HookEvent landed{"move.landed", "acme", "acme/web", "abc1234 merged into main", "main", "abc1234"};
  ASSERT_TRUE(notify(*service, "chat", landed));
  {
    std::lock_guard g(mu);
    // No wait is needed: when `notify` returns success, the receiver has already answered. The
    // last body is looked at because the failed try above left one too.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["event"], "move.landed");
    EXPECT_EQ(got.back()["data"]["commit"], "abc1234");
  }
  // A name the hooks file does not have is a configuration error, which the payload type tells
  // apart from a delivery that failed.
  const Status missing = notify(*service, "pager", landed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().payload_as<core::Config>());
  EXPECT_EQ(missing.error().to_string(), "no hook `pager` in the hooks file");
}

TEST_F(HooksService, AFeedStepQueuesEachRaisedAlarmForTheHooksThatChoseItOnce) {
  // Replaces the file from `SetUp`, whose hook listens to `work.item` only and would not get the
  // alarm.
  write_key("config/hooks.yaml",
            fmt::format("hooks:\n  chat:\n    events: [update.pause]\n    webhook: {{url: 'https://127.0.0.1:{}/in/t0k'}}\n",
                        port));
  // An empty file of this name in the home is enough to raise `update.pause`; its contents play no
  // part.
  std::ofstream(home / "pause") << "";
  feed_step(*service);
  feed_step(*service);  // still raised: nothing more is queued
  ASSERT_TRUE(halvorix::testing::eventually([&] { return received() >= 1 && read_key("hooks/outbox.json") == "[]"; },
                                            std::chrono::seconds(60)));
  std::lock_guard g(mu);
  // Two steps ran while the alarm stood, and one notice came of it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"], "update.pause");
  EXPECT_EQ(got[0]["title"], "update.pause acme");
  EXPECT_EQ(got[0]["data"]["alarm"], "update.pause");
  // The id holds the alarm, the tenant and the time it began, so a later raising gets another id.
  // With `since` at 1700 it would be `alarm:update.pause:acme:1700:raised`. The time is read from
  // the notice, as the test cannot know it beforehand.
  EXPECT_EQ(got[0]["data"]["id"], fmt::format("alarm:update.pause:acme:{}:raised", got[0]["data"]["since"].get<uint64_t>()));
}

// A brain whose only word is the champion changes it holds for the tenant,
// handed over once.
class SwapsOnlyBrain final : public BrainDriver {
 public:
  std::vector<SwapNote> pending;
  size_t taken = 0;
  BrainDecision quote(const brain::DecisionJob&, std::span<const brain::Offer>) override { return {}; }
  // Keeps the pick it was handed, so this brain never changes a decision.
  BrainDecision decide(const brain::DecisionJob&, std::span<const brain::Offer>, const BrainDecision& pick) override {
    return pick;
  }
  void record_outcome(std::string_view, const brain::DecisionJob&, std::string_view, const BrainOutcome&) override {}
  std::optional<std::vector<size_t>> split(std::span<const std::string>) override { return std::nullopt; }
  void rebuild(std::string_view, size_t) override {}
  std::vector<brain::Need> size(const brain::DecisionJob&, std::span<const brain::SizeOption>) override { return {}; }
  std::optional<brain::Estimate> duration(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  nlohmann::json status(std::string_view) override { return nlohmann::json::object(); }
  std::optional<size_t> better_offer(const exec::Offer&, std::span<const exec::Offer>) override { return std::nullopt; }
  std::vector<SwapNote> take_swaps(std::string_view) override {
    ++taken;
    // Hands over the list and leaves an empty one behind, so the next step finds no changes. The
    // tenant asked for is ignored.
    return std::exchange(pending, {});
  }
  std::optional<uint64_t> learned_through(std::string_view) override { return std::nullopt; }
};

// A pass's champion changes: with a hooks file that does not parse, one
// failed heal for all of them and none offered again; with one that reads,
// each change a notice in the brain's order.
TEST_F(HooksService, AChampionChangeIsANoticeAndAnUnreadableHooksFileOneRecord) {
  SwapsOnlyBrain brain;
  // Leaves `repo` unset, which makes each change tenant-wide: the titles checked below name no
  // repo.
  auto swap = [](std::string question, std::string to) {
    SwapNote n;
    n.question = std::move(question);
    n.from = "baseline";
    n.to = std::move(to);
    n.reason = "evidence";
    n.evidence = nlohmann::json{{"units", 40}, {"mean_loss_from", 0.5}, {"mean_loss_to", 0.25}};
    return n;
  };
  // Three changes in one pass, so that one heal for the pass can be told from one heal for each
  // change.
  brain.pending = {swap("place", "bayes"), swap("duration", "gbm"), swap("green", "bayes")};
  write_key("config/hooks.yaml", "hooks: [not, a, map\n");
  brain_step(*service, brain);
  auto heals = failed_heals(*service->heals, ts(), core::now_unix_secs());
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].kind, "hook.queue");
  // The subject is the event and not the question that changed, which lets one record stand for
  // all three.
  EXPECT_EQ(heals[0].subject, "brain.champion_changed");
  // Only the start is compared, since what follows is the reason the file could not be read.
  EXPECT_TRUE(heals[0].detail.starts_with("the hooks could not be read: ")) << heals[0].detail;
  brain_step(*service, brain);  // nothing pending: the file is not read again
  EXPECT_EQ(failed_heals(*service->heals, ts(), core::now_unix_secs()).size(), 1u);

  write_key("config/hooks.yaml",
            fmt::format("hooks:\n  chat:\n    events: [brain.champion_changed]\n    webhook: {{url: "
                        "'https://127.0.0.1:{}/in/t0k'}}\n",
                        port));
  // Two new changes. The three from the failed pass were already taken from the brain and must not
  // turn up again.
  brain.pending = {swap("place", "bayes"), swap("class", "gbm")};
  brain_step(*service, brain);
  ASSERT_TRUE(halvorix::testing::eventually([&] { return received() >= 2; }, std::chrono::seconds(60)));
  std::lock_guard g(mu);
  // Exactly the two of this pass, so the earlier three were not kept for a later delivery.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event"], "brain.champion_changed");
  // The question's word is put in plain terms: `place` becomes "where checks run" and, below,
  // `class` becomes "whose fault a failure is".
  EXPECT_EQ(got[0]["title"], "The brain now decides where checks run with bayes (was baseline)");
  EXPECT_EQ(got[1]["title"], "The brain now decides whose fault a failure is with gbm (was baseline)");
}

// The words and data of a champion change's notice.
TEST(ChampionChangeNotice, TitleBodyAndData) {
  SwapNote c;
  c.question = "duration";
  c.repo = "acme/web";
  c.from = "bayes";
  c.to = "gbm";
  c.reason = "e-value 21 over 20";
  c.at = 1700;
  // The losses are shown with three decimals: 0.1234 becomes 0.123 and 0.5 becomes 0.500 in the
  // body.
  c.evidence = nlohmann::json{{"units", 42}, {"mean_loss_to", 0.1234}, {"mean_loss_from", 0.5}};
  const events::HookNotice n = champion_change_notice("acme", c);
  EXPECT_EQ(n.event, "brain.champion_changed");
  EXPECT_EQ(n.title, "The brain now decides how long checks take in acme/web with gbm (was bayes)");
  EXPECT_EQ(n.body, "gbm predicted better than bayes over 42 measured units (mean loss 0.123 against 0.500); the "
                    "evidence passed the bar (e-value 21 over 20).");
  EXPECT_EQ(n.second, "/brain");
  // Compared as a whole, so a field added to the payload or dropped from it fails here. The
  // evidence is passed on unrounded, unlike in the body.
  EXPECT_EQ(n.payload, (nlohmann::json{{"question", "duration"}, {"repo", "acme/web"}, {"from", "bayes"},
                                       {"to", "gbm"}, {"reason", "e-value 21 over 20"}, {"at", 1700},
                                       {"evidence", c.evidence}, {"urgency", "normal"}}));
  // No units, or a loss missing: the short body. A word outside the table
  // stands as it is; a tenant-wide change names no repo.
  for (const nlohmann::json& evidence : {nlohmann::json{{"units", 0}, {"mean_loss_to", 0.1}, {"mean_loss_from", 0.5}},
                                         nlohmann::json{{"units", 9}, {"mean_loss_to", 0.1}}}) {
    // The first has both losses but 0 units, the second has units but lacks `mean_loss_from`;
    // either gap alone is enough for the short body.
    c.evidence = evidence;
    EXPECT_EQ(champion_change_notice("acme", c).body, "gbm took over from bayes (e-value 21 over 20).");
  }
  c.question = "queue";
  c.repo.reset();
  const events::HookNotice wide = champion_change_notice("acme", c);
  EXPECT_EQ(wide.title, "The brain now decides queue with gbm (was bayes)");
  // The key must be present and null: `wide` is const, and reading a missing key of a const JSON
  // object is undefined.
  EXPECT_TRUE(wide.payload["repo"].is_null());
  c.question = "value";
  EXPECT_EQ(champion_change_notice("acme", c).title,
            "The brain now decides what a project's time is worth with gbm (was bayes)");
}

}  // namespace halvorix::daemon::hooks_service_test
