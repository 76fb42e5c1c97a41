// Due repos, the events thread and its steps, and the arrivals thread.

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon::events_due_test {

using events_test::change_of;
using events_test::eventually;
using events_test::EventsTest;

// A repo pass that counts, remembers what it saw and can be held.
struct PassProbe {
  std::mutex mu;
  std::condition_variable cv;
  // While this is true, a pass that has entered the hook waits on cv. That wait gives mu back, so
  // count() still answers while a pass is held.
  bool hold = false;
  int passes = 0;
  int running = 0;
  // The peak of running. A value of 1 after several passes shows that no two of them overlapped.
  int most_running = 0;
  // One entry per pass, in the order the passes entered, telling whether the pass ran as live
  // work.
  std::vector<bool> live;
  std::optional<core::Waiting> report;
  // Good for one pass: the pass that throws clears it first, so the next one returns normally.
  bool throw_next = false;

  int count() {
    std::lock_guard lock(mu);
    return passes;
  }
  void release() {
    {
      // hold changes under mu, so a pass cannot test it, find it still true and then miss the
      // notification below.
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

class DueTest : public EventsTest {
 protected:
  // Sets the hooks and timings on the fixture's service. The hook shares ownership of the probe; a
  // null counter means that the test does not count those calls.
  void install(std::shared_ptr<PassProbe> probe, std::atomic<int>* panics = nullptr,
               std::atomic<int>* registered = nullptr) {
    events::EventsHooks hooks;
    hooks.repo_pass = [probe](TenantService&, const Repo&) -> std::optional<core::Waiting> {
      std::unique_lock lock(probe->mu);
      // Counted before the wait, so a test can see that a pass has begun while it is still held.
      ++probe->passes;
      ++probe->running;
      probe->most_running = std::max(probe->most_running, probe->running);
      probe->live.push_back(seam::current_why().live_work);
      probe->cv.wait(lock, [&] { return !probe->hold; });
      // Lowered before the throw below, so a pass that throws does not stay counted as running.
      --probe->running;
      if (probe->throw_next) {
        probe->throw_next = false;
        throw std::runtime_error("the pass fell over");
      }
      return probe->report;
    };
    hooks.record_panic = [panics](std::string_view, std::string_view, std::string_view) {
      if (panics) ++*panics;
    };
    hooks.fair_register = [registered](std::string_view, std::weak_ptr<TenantService>) {
      if (registered) ++*registered;
    };
    events::set_events_hooks(*service, hooks);
    events::EventTimings fast;
    fast.arrivals_every = std::chrono::hours(1);  // the arrivals rounds are driven by hand here
    fast.pushes_every = std::chrono::hours(1);
    events::set_event_timings(*service, fast);
  }

  bool stepping(std::string_view repo) { return service->events.lock()->stepping.contains(std::string(repo)); }
  // Nothing is due for the repo and no step of it runs: no step can start
  // until the next mark, so the passes counted are all there will be.
  bool settled(std::string_view repo) {
    // Both facts are read under one hold of the lock; read apart, a step could begin or end
    // between them. An entry whose reasons are all taken counts the same as no entry.
    auto ev = service->events.lock();
    auto due = ev->pending_reasons.find(std::string(repo));
    return !ev->stepping.contains(std::string(repo)) && (due == ev->pending_reasons.end() || due->second.empty());
  }
  // Waits are kept per reason, not per step: one step that takes six reasons adds six.
  size_t waits() { return service->recent_waits.lock()->size(); }
};

TEST_F(DueTest, ManyMarksBeforeTheStepMakeOneStepThatTakesThemAll) {
  add_repo("acme/web");
  auto probe = std::make_shared<PassProbe>();
  std::atomic<int> registered{0};
  install(probe, nullptr, &registered);

  // Marked before any event thread runs, so all the reasons are pending when the first step takes
  // them. Only the third of these five is a push.
  for (int i = 0; i < 5; ++i) events::mark_repo_due(*service, "acme/web", i == 2 ? "push" : "mark");
  // The time of the first mark stands until the repo is stepped; the sixth mark below must not
  // move it.
  const SteadyTime first = service->due_since.lock()->at("acme/web");
  events::mark_repo_due(*service, "acme/web", "mark");
  EXPECT_EQ(service->due_since.lock()->at("acme/web"), first);

  events::start_event_threads(service);
  events::start_event_threads(service);
  // The five marks of the loop and the one after it make six waits. settled() is asked too, since
  // the number of waits alone does not tell that the step has ended.
  ASSERT_TRUE(eventually([&] { return waits() == 6 && settled("acme/web"); }));
  EXPECT_EQ(probe->count(), 1);
  EXPECT_EQ(registered.load(), 1);
  // A push among the reasons makes the pass's forge calls live work.
  EXPECT_EQ(probe->live, std::vector<bool>{true});
  EXPECT_TRUE(events::take_due_reasons(*service, "acme/web").empty());
  auto summary = events::due_wait_summary(*service);
  EXPECT_EQ(summary.waits_ms.size(), 6u);
  // A set, so the five equal marks show once beside the push.
  EXPECT_EQ(summary.reasons, (std::set<std::string>{"mark", "push"}));
}

TEST_F(DueTest, AMarkDuringAStepMakesExactlyOneMoreStep) {
  add_repo("acme/web");
  auto probe = std::make_shared<PassProbe>();
  // Set before the threads start, so the first pass cannot slip through before the marks below.
  probe->hold = true;
  install(probe);
  events::start_event_threads(service);

  events::mark_repo_due(*service, "acme/web", "mark");
  // One counted pass is now held inside the hook, so the four marks that follow surely land during
  // its step.
  ASSERT_TRUE(eventually([&] { return probe->count() == 1; }));
  for (int i = 0; i < 4; ++i) events::mark_repo_due(*service, "acme/web", "change");
  EXPECT_EQ(probe->count(), 1) << "a repo already stepping is not stepped twice";
  EXPECT_TRUE(stepping("acme/web"));

  probe->release();
  // One wait from the first step and four from the second, which takes all four changes at once.
  ASSERT_TRUE(eventually([&] { return waits() == 5 && settled("acme/web"); }));
  EXPECT_EQ(probe->count(), 2);
  EXPECT_EQ(probe->most_running, 1);
  // A mark alone is not live work, while a change among the reasons makes the second pass live.
  EXPECT_EQ(probe->live, (std::vector<bool>{false, true}));
}

TEST_F(DueTest, AStepWaitsForAPassHoldingTheWorkLock) {
  add_repo("acme/web");
  auto probe = std::make_shared<PassProbe>();
  install(probe);
  events::start_event_threads(service);

  auto lock = events::repo_work_lock(*service, "acme/web");
  // Each call for a repo has to give the same lock; with a new one each time, a step and a pass
  // would not exclude each other.
  EXPECT_EQ(lock, events::repo_work_lock(*service, "acme/web"));
  {
    // A loop pass holds the repo and consumes what was queued before it.
    bound::CheckedGuard pass = lock->lock();
    events::mark_repo_due(*service, "acme/web", "mark");
    // The repo counts as stepping before its step gets the work lock, so this can come true while
    // the lock is held here.
    ASSERT_TRUE(eventually([&] { return stepping("acme/web"); }));
    // The step takes the repo's reasons only under the lock held here.
    EXPECT_EQ(probe->count(), 0);
    EXPECT_EQ(events::take_due_reasons(*service, "acme/web").size(), 1u);
  }
  // The step still runs its pass once the lock is free, though it finds no reasons left to take.
  ASSERT_TRUE(eventually([&] { return probe->count() == 1 && !stepping("acme/web"); }));
  EXPECT_EQ(waits(), 0u) << "reasons the pass took are not seen again";
}

TEST_F(DueTest, UnregisteredReposArePassedOverAndPanicsAreContained) {
  add_repo("acme/web");
  auto probe = std::make_shared<PassProbe>();
  std::atomic<int> panics{0};
  install(probe, &panics);
  events::start_event_threads(service);

  events::mark_repo_due(*service, "acme/gone", "mark");
  // The reason of an unregistered repo is taken and dropped, not left pending, and no pass runs
  // for it.
  ASSERT_TRUE(eventually([&] { return !stepping("acme/gone") && service->events.lock()->pending_reasons.empty(); }));
  EXPECT_EQ(probe->count(), 0);

  probe->throw_next = true;
  events::mark_repo_due(*service, "acme/web", "mark");
  ASSERT_TRUE(eventually([&] { return panics.load() == 1 && !stepping("acme/web"); }));
  // A step that ends by an exception must leave this list too, and the next mark must be able to
  // step the repo again.
  EXPECT_TRUE(service->steps_running.lock()->empty());
  events::mark_repo_due(*service, "acme/web", "mark");
  ASSERT_TRUE(eventually([&] { return probe->count() == 2; }));

  // Without a panic hook the service's panic log keeps it, under the step's label.
  service->panics = std::make_shared<PanicLog>();
  // Starts from a copy of the hooks in place, so the probe's pass stays and only the panic hook is
  // taken away.
  auto hooks = *events::events_hooks(*service);
  hooks.record_panic = nullptr;
  events::set_events_hooks(*service, hooks);
  probe->throw_next = true;
  events::mark_repo_due(*service, "acme/web", "mark");
  ASSERT_TRUE(eventually([&] { return !recent_panics(*service->panics, core::now_unix_secs()).empty(); }));
  const auto kept = recent_panics(*service->panics, core::now_unix_secs()).front();
  EXPECT_EQ(kept.message, "the pass fell over");
  EXPECT_EQ(kept.thread, "acme acme/web");
}

TEST_F(DueTest, PassResultsAndTheRingOfWaits) {
  events::record_pass_result(*service, "acme/web", core::Waiting{"git said no", "its pass failed", {}});
  {
    // The braces end this guard before the next result is recorded, which has to change the same
    // texts.
    auto texts = events::events_of(*service).loop_texts.lock();
    EXPECT_EQ(texts->told.at("acme/web"), "its pass failed");
    EXPECT_EQ(texts->why.at("acme/web"), "git said no");
  }
  events::record_pass_result(*service, "acme/web", core::Waiting{"same", "same", {}});
  {
    auto texts = events::events_of(*service).loop_texts.lock();
    EXPECT_EQ(texts->told.at("acme/web"), "same");
    // When both texts are equal the reason adds nothing, so the one kept from the earlier result
    // is removed.
    EXPECT_FALSE(texts->why.contains("acme/web"));
  }
  // The loop status shows it too, until a pass or step goes through.
  EXPECT_EQ(service->pass_problems.lock()->at("acme/web"), (PassProblem{"same", "same"}));
  events::record_pass_result(*service, "acme/web", std::nullopt);
  EXPECT_TRUE(events::events_of(*service).loop_texts.lock()->told.empty());
  EXPECT_FALSE(service->pass_problems.lock()->contains("acme/web"));

  std::vector<std::string> told;
  events::set_wait_observer(*service, events::WaitObserver(
                                          [&](std::string_view repo, std::string_view reason, std::chrono::nanoseconds) {
                                            told.push_back(std::string(repo) + " " + std::string(reason));
                                          }));
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  // With the thousand below this makes 1,001 waits, the oldest first, one more than the ring
  // keeps.
  std::vector<DueReason> reasons{{"first", long_ago}};
  for (int i = 0; i < 1000; ++i) reasons.push_back({"mark", std::chrono::steady_clock::now()});
  events::record_due_waits(*service, "acme/web", reasons);
  auto ring = *service->recent_waits.lock();
  EXPECT_EQ(ring.size(), 1000u);
  EXPECT_EQ(ring.front().first, "mark") << "the 1,001st wait drops the oldest";
  // The observer hears of every wait, including the one the ring has dropped.
  EXPECT_EQ(told.size(), 1001u);
  EXPECT_EQ(told.front(), "acme/web first");

  events::record_due_waits(*service, "acme/web", {{"slow", long_ago}});
  const uint64_t ms = service->recent_waits.lock()->back().second;
  EXPECT_GE(ms, 1500u);
  // The lower bound is exact, as the start lies 1,500 ms back. The upper one leaves room for a
  // slow machine yet catches a wrong unit: in microseconds the value would be at least 1,500,000.
  EXPECT_LT(ms, 60000u);
}

TEST_F(DueTest, ArrivalsMarkReposWhoseOpenChangesMoved) {
  add_repo("acme/web");
  add_repo("acme/guest", [](Repo& r) { r.shadow = true; });
  add_repo("acme/still", [](Repo& r) { r.paused = true; });
  add_repo("acme/hooked");
  events::EventsHooks hooks;
  hooks.webhook_live = [](TenantService&, std::string_view repo) { return repo == "acme/hooked"; };
  events::set_events_hooks(*service, hooks);
  forge->pace = 2.0;
  forge->set_open({change_of(1, "aa")});

  // Taking the reasons also empties them, so each call shows only what was marked since the last
  // one for that repo.
  auto reasons_of = [&](const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& r : events::take_due_reasons(*service, repo)) out.push_back(r.reason);
    return out;
  };

  // Carries what the rounds remember from one to the next. The time is handed in as well, so the
  // test moves the clock without sleeping.
  events::ArrivalsMemory memory;
  const auto t0 = std::chrono::steady_clock::now();
  events::arrivals_round(*service, memory, t0);
  // The first look after a start always marks.
  EXPECT_EQ(reasons_of("acme/web"), std::vector<std::string>{"arrival"});
  EXPECT_EQ(reasons_of("acme/hooked"), std::vector<std::string>{"arrival"});
  EXPECT_TRUE(reasons_of("acme/guest").empty());
  EXPECT_TRUE(reasons_of("acme/still").empty());
  // A repo that is passed over gets no time for a next look.
  EXPECT_FALSE(memory.next_look.contains("acme/guest"));
  EXPECT_EQ(memory.next_look.at("acme/web") - t0, std::chrono::seconds(6));
  // A repo whose webhook is live is looked at far less often, so the later rounds, all within 21
  // seconds, list only acme/web.
  EXPECT_EQ(memory.next_look.at("acme/hooked") - t0, std::chrono::seconds(120));
  EXPECT_EQ(forge->listings.load(), 2);

  // Too early: nothing is looked at.
  events::arrivals_round(*service, memory, t0 + std::chrono::seconds(1));
  EXPECT_EQ(forge->listings.load(), 2);

  // Looked at again, unchanged: no mark.
  events::arrivals_round(*service, memory, t0 + std::chrono::seconds(7));
  // Seven seconds is past the 6 of acme/web but short of the 120 of acme/hooked, so one listing is
  // added to the two.
  EXPECT_EQ(forge->listings.load(), 3);
  EXPECT_TRUE(reasons_of("acme/web").empty());

  // The number and "aa" are as before; the other arguments alone make the change count as moved.
  forge->set_open({change_of(1, "aa", "main", {"ready"})});
  events::arrivals_round(*service, memory, t0 + std::chrono::seconds(14));
  EXPECT_EQ(reasons_of("acme/web"), std::vector<std::string>{"arrival"});

  // A listing that fails marks nothing.
  forge->list_error = "forge down";
  // The list is emptied as well, so it differs from the last one seen: that no mark follows is due
  // to the failure, not to an unchanged list.
  forge->set_open({});
  events::arrivals_round(*service, memory, t0 + std::chrono::seconds(21));
  EXPECT_TRUE(reasons_of("acme/web").empty());
}

}  // namespace halvorix::daemon::events_due_test
