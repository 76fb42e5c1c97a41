// A joined host's attempt scheduler over a host that hands out scripted
// claims and attempts that run on real threads and report on the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/pull/attempt_scheduler.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;
using Claims = std::vector<std::pair<std::string, std::string>>;

// Claims from a script; each attempt thread reports once it is let go.
class ScriptedHost final : public HostContext {
 public:
  // An empty script answers with an empty optional, which means no work. A scripted plain JSON
  // string becomes a failed claim carrying that text, and anything else is handed out as the claim
  // itself.
  Result<std::optional<json>> claim_host_work() override {
    std::lock_guard lock(mu);
    if (claims.empty()) return std::optional<json>();
    json next = std::move(claims.front());
    claims.pop_front();
    if (next.is_string()) return fail("{}", next.get<std::string>());
    return std::optional<json>(std::move(next));
  }
  // A refused start returns before the slot is recorded, so `started` lists just the attempts
  // whose threads were launched. The detached thread holds its own copies of the claim, the sender
  // and the shared future, so it never touches the host and may outlive it.
  Status run_host_attempt(json claim, size_t slot, AttemptSender sender, std::shared_ptr<HostContext>) override {
    if (refuse_start) return fail("no threads left");
    started.push_back(slot);
    std::thread([claim = std::move(claim), slot, sender, gate = opened] {
      gate.wait();
      sender->send(AttemptMessage{slot, std::nullopt, claim.dump()});
    }).detach();
    return {};
  }
  static json work(std::string repo, std::string from) { return json{{"work", {{"repo", repo}, {"from", from}}}}; }

  std::mutex mu;
  std::deque<json> claims;
  std::vector<size_t> started;
  // The exchange lets only the first call open the gate, because a second `set_value` on the same
  // promise throws. The destructor calls this too, so a test that stops early at an ASSERT still
  // releases its waiting threads.
  void let_go() {
    if (!gone.exchange(true)) gate.set_value();
  }
  ~ScriptedHost() override { let_go(); }

  std::promise<void> gate;
  // Initialised from `gate`, so it must stay declared after it: members are built in declaration
  // order.
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> gone{false};
  bool refuse_start = false;
};

// Holds the grant still, so a turn's outcome depends on slots and claims alone, and counts updates
// to show whether a turn got as far as asking.
class FixedPressure final : public PressureController {
 public:
  void update_processor_grant(std::chrono::steady_clock::time_point) override { ++updates; }
  double grant() const override { return value; }
  std::string pressure_figures() const override { return "0.90 against a setpoint of 1.00"; }
  double value = 2;
  int updates = 0;
};

TEST(AttemptScheduler, ClaimsUntilTheMachineIsFullThenFreesSlotsAsAttemptsReport) {
  auto host = std::make_shared<ScriptedHost>();
  // The second claim has a number for its repo and no `from`. It is still started and takes a
  // slot, but the turn lists it as a pair of empty strings.
  host->claims = {ScriptedHost::work("acme/app", "one"), json{{"work", {{"repo", 7}}}}, ScriptedHost::work("acme/app", "three")};
  FixedPressure pressure;
  AttemptScheduler scheduler;
  ScheduleTurn first = schedule_host_attempts(scheduler, host, pressure, std::nullopt, 100);
  EXPECT_EQ(first.claims, (Claims{{"acme/app", "one"}, {"", ""}}));
  // With a grant of 2 and two attempts held at the gate, the third claim stays in the script for
  // the next turn.
  EXPECT_EQ(first.note, "at capacity: 2 attempt(s) running, and the machine takes 2 now (CPU pressure 0.90 against a "
                        "setpoint of 1.00)");
  EXPECT_EQ(scheduler.slots, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(pressure.updates, 1);

  // Both attempts end; the turn that waited for one takes it and the rest.
  host->let_go();
  // The deadline turns a lost report into a failed assertion instead of a hang.
  auto one = scheduler.messages->receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(one);
  auto two = scheduler.messages->receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(two);
  // Putting the second report back makes the next turn meet one report as its argument and one in
  // the channel; it must count both.
  scheduler.messages->send(std::move(*two));
  ScheduleTurn second = schedule_host_attempts(scheduler, host, pressure, std::move(one), 101);
  EXPECT_EQ(second.messages.size(), 2u);
  EXPECT_EQ(second.claims, (Claims{{"acme/app", "three"}}));
  EXPECT_EQ(second.note, std::nullopt) << "no more work";
  // Both slots were free again, so the third attempt took the lowest one, 0, and the list did not
  // grow.
  EXPECT_EQ(host->started, (std::vector<size_t>{0, 1, 0}));
}

TEST(AttemptScheduler, SlotsAndTheMachinesShare) {
  struct Case {
    const char* name;
    std::vector<uint8_t> slots;
    double grant;
    std::vector<uint8_t> after;
  } cases[] = {
      {"the first free slot", {1, 0, 1}, 3, {1, 1, 1}},
      {"a new slot at the end", {1, 1}, 3, {1, 1, 1}},
      {"a grant below one takes one", {}, 0.4, {1}},
      {"not a number takes one", {}, std::nan(""), {1}},
  };
  // Two claims are scripted but one fits in each case, so the turn ends for lack of room, not of
  // work. For example, slots {1, 0, 1} with a grant of 3 have two running; filling slot 1 makes
  // three.
  for (const auto& c : cases) {
    auto host = std::make_shared<ScriptedHost>();
    host->claims = {ScriptedHost::work("r", "a"), ScriptedHost::work("r", "b")};
    FixedPressure pressure;
    pressure.value = c.grant;
    AttemptScheduler scheduler;
    scheduler.slots = c.slots;
    ScheduleTurn turn = schedule_host_attempts(scheduler, host, pressure, std::nullopt, 100);
    EXPECT_EQ(scheduler.slots, c.after) << c.name;
    EXPECT_EQ(turn.claims.size(), 1u) << c.name;
    ASSERT_TRUE(turn.note) << c.name;
    EXPECT_TRUE(turn.note->starts_with("at capacity: ")) << c.name;
    host->let_go();
  }
}

TEST(AttemptScheduler, AUsageLimitParksNewWorkUntilTheLatestTimeNamed) {
  auto host = std::make_shared<ScriptedHost>();
  host->claims = {ScriptedHost::work("r", "a")};
  FixedPressure pressure;
  AttemptScheduler scheduler;
  scheduler.slots = {1, 1};
  scheduler.messages->send(AttemptMessage{1, 900, "limit"});
  // Slot 7 lies outside the two-slot list: the message is still returned with the others, but it
  // must not grow the list or mark anything.
  scheduler.messages->send(AttemptMessage{7, std::nullopt, "from a slot never made"});
  ScheduleTurn parked = schedule_host_attempts(scheduler, host, pressure, AttemptMessage{0, 1000, "limit"}, 950);
  EXPECT_EQ(parked.messages.size(), 3u);
  // Of the two limits, 900 has already passed at 950 and 1000 has not, so the later one holds.
  EXPECT_EQ(parked.note, "a runtime's usage limit: parked until 1000");
  EXPECT_EQ(scheduler.slots, (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(parked.claims.empty());
  // A parked turn still frees slots, but ends before it updates the pressure or claims work.
  EXPECT_EQ(pressure.updates, 0);

  // The parking ends at the named second itself: 1000 is no longer before 1000.
  ScheduleTurn open = schedule_host_attempts(scheduler, host, pressure, std::nullopt, 1000);
  EXPECT_FALSE(scheduler.parked_until);
  EXPECT_EQ(open.claims, (Claims{{"r", "a"}}));
  host->let_go();
}

TEST(AttemptScheduler, AFailedClaimOrStartEndsTheTurnWithWhy) {
  auto host = std::make_shared<ScriptedHost>();
  FixedPressure pressure;
  AttemptScheduler scheduler;
  ScheduleTurn none = schedule_host_attempts(scheduler, host, pressure, std::nullopt, 1);
  EXPECT_TRUE(none.claims.empty());
  EXPECT_EQ(none.note, std::nullopt);

  host->claims = {json("the install did not answer")};
  EXPECT_EQ(schedule_host_attempts(scheduler, host, pressure, std::nullopt, 1).note, "the install did not answer");

  host->claims = {ScriptedHost::work("r", "a")};
  host->refuse_start = true;
  ScheduleTurn refused = schedule_host_attempts(scheduler, host, pressure, std::nullopt, 1);
  // The claim had already been taken when the start failed, so the turn still reports it.
  EXPECT_EQ(refused.claims, (Claims{{"r", "a"}}));
  EXPECT_EQ(refused.note, "the attempt for r could not start: no threads left");
  // The slot made for the refused attempt is freed again, not removed. The single entry also shows
  // that the two earlier turns added none.
  EXPECT_EQ(scheduler.slots, (std::vector<uint8_t>{0}));
}

}  // namespace
}  // namespace halvorix::daemon
