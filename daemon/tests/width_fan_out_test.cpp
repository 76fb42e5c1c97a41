// The width fan-out: every item runs once with its outcome in item order, a
// pool bounds how many run at once across fan-outs, nested fan-outs run on
// their worker, and the width controller moves as its stretches say.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "daemon/service/pass/width_limit.hpp"

namespace halvorix::daemon::width_fan_out_test {

// Counts how many steps run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

TEST(WidthFanOut, EveryItemRunsOnceInOrderAndAThrowCostsOnlyItsItem) {
  WidthPool pool(4);
  std::vector<std::atomic<int>> runs(50);
  auto flags = fan_out(runs.size(), pool, [] { return false; }, [&](size_t i) {
    ++runs[i];
    if (i == 7) throw std::runtime_error("boom");
  });
  ASSERT_EQ(flags.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(flags[i], i != 7) << i;
  }
  auto outcomes = run_within_width(3, pool, {}, [](size_t i) -> Status {
    if (i == 1) return fail("no");
    if (i == 2) throw std::runtime_error("boom");
    return ok();
  });
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0] && *outcomes[0]);
  EXPECT_TRUE(outcomes[1] && !*outcomes[1]);
  EXPECT_FALSE(outcomes[2].has_value());
  auto lock = pool.mu.lock();
  EXPECT_EQ(pool.active, 0u);
  EXPECT_EQ(pool.in_use, 0u);
}

TEST(WidthFanOut, AnEmptyListTouchesNoPoolAndAWidthOfZeroStillRuns) {
  WidthPool pool(0);
  EXPECT_TRUE(fan_out(0, pool, [] { return true; }, [](size_t) { FAIL(); }).empty());
  EXPECT_EQ(pool.total, 0u);
  EXPECT_FALSE(pool.have_sample);
  std::atomic<int> ran{0};
  auto flags = fan_out(5, pool, [] { return true; }, [&](size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(flags, std::vector<bool>(5, true));
}

TEST(WidthFanOut, ANestedFanOutRunsOnItsWorker) {
  WidthPool pool(4);
  std::atomic<int> nested_elsewhere{0}, nested_runs{0};
  std::atomic<uint64_t> active_seen{0};
  fan_out(4, pool, [] { return false; }, [&](size_t) {
    EXPECT_TRUE(is_fan_out_worker());
    const auto me = std::this_thread::get_id();
    fan_out(3, pool, [] { return false; }, [&](size_t) {
      ++nested_runs;
      if (std::this_thread::get_id() != me) ++nested_elsewhere;
      auto lock = pool.mu.lock();
      active_seen = std::max<uint64_t>(active_seen.load(), pool.active);
    });
  });
  EXPECT_FALSE(is_fan_out_worker());
  EXPECT_EQ(nested_runs.load(), 12);
  EXPECT_EQ(nested_elsewhere.load(), 0);
  EXPECT_EQ(active_seen.load(), 1u);
}

TEST(WidthFanOut, APoolBoundsTheWorkOfEveryFanOutOnIt) {
  // Under pressure the width stays at 1 whatever the stretches say.
  WidthPool pool(1);
  Concurrency c;
  auto slow = [&](size_t) {
    c.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.leave();
  };
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 3; ++k)
    callers.emplace_back([&] {
      auto flags = fan_out(6, pool, [] { return true; }, slow);
      if (flags == std::vector<bool>(6, true)) ++done;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(c.most.load(), 1);

  // A wider pool runs its items side by side, within its width.
  WidthPool wide(3);
  Concurrency w;
  fan_out(12, wide, [] { return true; }, [&](size_t) {
    w.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w.leave();
  });
  EXPECT_LE(w.most.load(), 3);
  EXPECT_GE(w.most.load(), 2);
  auto lock = wide.mu.lock();
  EXPECT_EQ(wide.in_use, 0u);
  EXPECT_TRUE(wide.waiting.empty());
}

TEST(WidthController, PressureHalvesAndStretchesSteerTheWidth) {
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{1, 1}, {3, 1}, {4, 2}, {9, 4}}) {
    WidthPool pool(from);
    EXPECT_EQ(adjust_width(pool, 1, true, 1.0), to) << from;
    EXPECT_FALSE(pool.growing);
  }
  WidthPool eight(8);
  EXPECT_EQ(adjust_width(eight, 10, false, 1.0), 10u);  // step 2, growing, first sample
  WidthPool seven(7);
  EXPECT_EQ(adjust_width(seven, 10, false, 1.0), 8u);  // step 1
  // Not at least (1 + 0.5 / 8) times as fast: the direction flips.
  EXPECT_EQ(adjust_width(seven, 10, false, 1.0), 6u);  // step 8 / 4
  // After a halving the first stretch has no sample and keeps shrinking.
  WidthPool pressed(8);
  EXPECT_EQ(adjust_width(pressed, 1, true, 1.0), 4u);
  EXPECT_EQ(adjust_width(pressed, 100, false, 0.001), 3u);
  EXPECT_TRUE(pressed.have_sample);
}

}  // namespace halvorix::daemon::width_fan_out_test
