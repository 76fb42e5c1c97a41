#include "bound/checked_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "bound/guarded.hpp"

namespace halvorix::bound::checked_lock_test {

using std::source_location;

// Runs `fn` on a fresh thread with the given name, so each test starts from
// an empty record of its own.
template <class F>
void on_thread(const char* name, F fn) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
  t.join();
}

// The violations recorded while `fn` runs: the count added and the latest text.
template <class F>
std::pair<uint64_t, std::string> violations_of(F fn) {
  const auto before = lock_violation_summary();
  fn();
  const auto after = lock_violation_summary();
  return {after.count - before.count, after.count == before.count ? "" : after.latest.value_or("")};
}

std::optional<ThreadLockRow> row_of(std::string_view name) {
  for (auto& r : lock_registry_snapshot())
    if (r.name == name) return r;
  return std::nullopt;
}

TEST(CheckedLock, LevelsMustStrictlyIncrease) {
  struct Case {
    LockLevel outer, inner;
    bool broken;
  } cases[] = {{1100, 1400, false}, {1400, 1100, true}, {1200, 1200, true}, {leaf_lock_level, 1000, true},
               {300, 1100, false}};
  for (const auto& c : cases) {
    on_thread("order", [&] {
      CheckedMutex outer(c.outer), inner(c.inner);
      const auto outer_at = source_location::current();
      auto g1 = outer.lock(outer_at);
      const auto inner_at = source_location::current();
      auto [n, text] = violations_of([&] { auto g2 = inner.lock(inner_at); });
      EXPECT_EQ(n, c.broken ? 1u : 0u) << c.outer << " then " << c.inner;
      if (c.broken) {
        EXPECT_EQ(text, fmt::format("lock order: level {} taken at {} while level {} is held (taken at {})", c.inner,
                                    location_text(inner_at), c.outer, location_text(outer_at)));
      }
    });
  }
}

TEST(CheckedLock, ReentryIsNamedBeforeOrderUnlessAnOlderLockBreaksOrder) {
  on_thread("reentry", [] {
    CheckedRwLock rw(1100);
    const auto first = source_location::current();
    auto r1 = rw.read(first);
    const auto second = source_location::current();
    auto [n, text] = violations_of([&] { auto r2 = rw.read(second); });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(text, fmt::format("a lock taken again by the thread that holds it: at {} (held since {})",
                                location_text(second), location_text(first)));
  });
  on_thread("reentry2", [] {
    // Held: 3000 (oldest), then 1000. Taking the 1000 again meets the 3000
    // first, so the order message is the one recorded.
    const auto at = source_location::current();
    auto ignore = violations_of([&] {
      checked_lock_taken(checked_lock_enter(3000, 0xA, at));
      checked_lock_taken(checked_lock_enter(1000, 0xB, at));
    });
    (void)ignore;
    auto [n, text] = violations_of([&] { checked_lock_enter(1000, 0xB, at); });
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(text.starts_with("lock order: level 1000 taken at")) << text;
  });
}

TEST(CheckedLock, StatusReadersMayNotWaitOnWorkLocks) {
  on_thread("status", [] {
    CheckedMutex work(999), state(1000);
    const auto at = source_location::current();
    {
      auto scope = status_read_enter();
      auto [n, text] = violations_of([&] { auto g = work.lock(at); });
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(text, fmt::format("a status reader waits on a lock work holds across its calls: level 999 at {}",
                                  location_text(at)));
      EXPECT_EQ(violations_of([&] { auto g = state.lock(); }).first, 0u);
    }
    // Scope ended; leaving again at depth 0 stays at 0.
    status_read_leave();
    {
      auto scope = status_read_enter();
    }
    EXPECT_EQ(violations_of([&] { auto g = work.lock(); }).first, 0u);
  });
}

TEST(CheckedLock, OutboundCalls) {
  const std::string long_target(130, 'x');
  struct Case {
    LockLevel held;  // 0: none
    bool status_reader;
    std::string kind, target, message;  // empty message: no violation
  } cases[] = {
      {1000, false, "http", "GET https://h/p", "a lock on state (level 1000, taken at {}) is held across an outbound call (http `GET https://h/p`)"},
      {300, false, "http", "GET https://h/p", ""},
      {0, true, "git", "git -C /r log", ""},
      {0, true, "git", "git -C /r fetch origin", "a status reader makes an outbound call (git `git -C /r fetch origin`)"},
      {0, true, "git", "git a b c d e f g fetch", ""},  // ninth word: not examined
      {0, true, "http", "GET https://h/p", "a status reader makes an outbound call (http `GET https://h/p`)"},
      {0, true, "tcp", long_target, fmt::format("a status reader makes an outbound call (tcp `{}`)", std::string(120, 'x'))},
  };
  for (const auto& c : cases) {
    on_thread("outbound", [&] {
      CheckedMutex m(c.held ? c.held : 1);
      const auto at = source_location::current();
      std::optional<CheckedGuard> g;
      if (c.held) g = m.lock(at);
      std::optional<StatusReadScope> scope;
      if (c.status_reader) scope.emplace(status_read_enter());
      auto [n, text] = violations_of([&] { check_outbound_call(c.kind, c.target); });
      EXPECT_EQ(n, c.message.empty() ? 0u : 1u) << c.kind << " " << c.target;
      if (!c.message.empty()) {
        EXPECT_EQ(text, c.held ? fmt::format(fmt::runtime(c.message), location_text(at)) : c.message);
      }
    });
  }
}

TEST(CheckedLock, ReleaseInAnyOrderAndTryLock) {
  on_thread("release", [] {
    const auto at = source_location::current();
    const LockToken a = checked_lock_register(1100, 0x1, at);
    const LockToken b = checked_lock_register(1200, 0x2, at);
    const LockToken c = checked_lock_register(1300, 0x3, at);
    checked_lock_release(b);
    checked_lock_release(999'999'999);  // matches nothing
    auto row = row_of("release");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->held.size(), 2u);
    EXPECT_EQ(row->held[0].level, 1100);
    EXPECT_EQ(row->held[1].level, 1300);
    checked_lock_release(a);
    checked_lock_release(c);
    EXPECT_FALSE(row_of("release"));
    EXPECT_LT(a, b);

    CheckedMutex m(leaf_lock_level);
    std::optional<CheckedGuard> held_elsewhere;
    std::atomic<bool> taken{false}, done{false};
    std::thread other([&] {
      pthread_setname_np(pthread_self(), "other");
      auto g = m.lock();
      taken = true;
      while (!done) std::this_thread::yield();
    });
    while (!taken) std::this_thread::yield();
    EXPECT_EQ(violations_of([&] { EXPECT_FALSE(m.try_lock()); }).first, 0u);
    EXPECT_FALSE(row_of("release"));
    done = true;
    other.join();
    // Success is recorded as held, with no rule applied (a leaf is held).
    CheckedMutex leaf(leaf_lock_level);
    auto g1 = leaf.lock();
    EXPECT_EQ(violations_of([&] {
                auto g2 = m.try_lock();
                ASSERT_TRUE(g2);
                ASSERT_EQ(row_of("release")->held.size(), 2u);
              }).first,
              0u);
  });
}

// More locks at once than a report can show: the report shows the oldest 64,
// and the rules see every one.
TEST(CheckedLock, LocksPastWhatTheReportShowsAreStillChecked) {
  on_thread("many", [] {
    const auto at = source_location::current();
    const auto late_at = source_location::current();
    std::vector<LockToken> tokens;
    for (LockLevel i = 0; i < 70; ++i)
      tokens.push_back(checked_lock_register(LockLevel(1000 + i), 0x100 + i, i < 66 ? at : late_at));
    auto levels = [] {
      std::vector<LockLevel> out;
      if (auto row = row_of("many"))
        for (const auto& h : row->held) out.push_back(h.level);
      return out;
    };
    std::vector<LockLevel> want;
    for (LockLevel i = 0; i < 64; ++i) want.push_back(LockLevel(1000 + i));
    EXPECT_EQ(levels(), want);
    // A release among the shown moves the oldest unshown one into view; one
    // past them leaves the view as it is.
    checked_lock_release(tokens[10]);
    checked_lock_release(tokens[68]);
    want.erase(want.begin() + 10);
    want.push_back(1064);
    EXPECT_EQ(levels(), want);
    // Held past the shown ones and still checked: taken again, and under.
    auto [n, text] = violations_of([&] { checked_lock_enter(1066, 0x100 + 66, at); });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(text, fmt::format("a lock taken again by the thread that holds it: at {} (held since {})",
                                location_text(at), location_text(late_at)));
    checked_lock_taken(0);  // the pending take is given up
    EXPECT_EQ(violations_of([&] { checked_lock_enter(1080, 0x999, at); }).first, 0u);
    checked_lock_taken(0);
    EXPECT_EQ(violations_of([&] { checked_lock_enter(1069, 0x999, at); }).first, 1u);
    checked_lock_taken(0);
    for (size_t i = tokens.size(); i-- > 0;) checked_lock_release(tokens[i]);
    EXPECT_FALSE(row_of("many"));
    EXPECT_EQ(violations_of([&] { checked_lock_enter(1000, 0x100, at); }).first, 0u);
    checked_lock_taken(0);
  });
}

TEST(CheckedLock, WaitRetakesUnderANewTokenAtTheWaitsLocation) {
  on_thread("waiter", [] {
    CheckedMutex m(1100);
    CheckedCondVar cv;
    auto g = m.lock();
    const LockToken before = g.token();
    const auto wait_at = source_location::current();
    EXPECT_TRUE(cv.wait_timeout(g, std::chrono::milliseconds(5), wait_at));
    EXPECT_NE(g.token(), before);
    auto row = row_of("waiter");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->held.size(), 1u);
    EXPECT_EQ(row->held[0].at, location_text(wait_at));
    int calls = 0;
    EXPECT_FALSE(cv.wait_timeout_while(g, std::chrono::seconds(5), [&] { return ++calls < 1; }));
    EXPECT_TRUE(cv.wait_timeout_while(g, std::chrono::milliseconds(5), [] { return true; }));
  });
}

TEST(CheckedLock, ReportShowsWhoWaitsOnWhom) {
  CheckedMutex m(1100);
  std::atomic<bool> holding{false}, release{false};
  const auto hold_at = source_location::current();
  std::thread holder([&] {
    pthread_setname_np(pthread_self(), "holder");
    auto g = m.lock(hold_at);
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::yield();
  const auto wait_at = source_location::current();
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "waiter");
    auto g = m.lock(wait_at);
  });
  std::atomic<bool> lonely_ready{false}, lonely_go{false};
  // A thread without a name, waiting on a lock nobody holds.
  std::thread lonely([&] {
    checked_lock_enter(1300, 0xDEAD, wait_at);
    lonely_ready = true;
    while (!lonely_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!lonely_ready) std::this_thread::yield();
  std::optional<ThreadLockRow> w;
  for (int i = 0; i < 2000 && !(w = row_of("waiter")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->waiting);
  EXPECT_EQ(w->waiting->holder, fmt::format("holder (taken at {})", location_text(hold_at)));

  const auto lines = lock_registry_rows();
  std::vector<std::string> ours;
  for (const auto& l : lines)
    if (l.starts_with("waiter ") || l.starts_with("holder ") || l.starts_with("ThreadId(")) ours.push_back(l);
  ASSERT_EQ(ours.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  // Waiting rows come before rows that only hold.
  EXPECT_EQ(ours[2], fmt::format("holder holds level 1100 at {} for 0 s", location_text(hold_at)));
  const std::string waits = fmt::format("waiter waits 0 s on level 1100 at {}, held by holder (taken at {})",
                                        location_text(wait_at), location_text(hold_at));
  const std::string nobody = fmt::format("waits 0 s on level 1300 at {}, held by no thread seen", location_text(wait_at));
  EXPECT_TRUE((ours[0] == waits && ours[1].ends_with(nobody)) || (ours[1] == waits && ours[0].ends_with(nobody)))
      << ours[0] << "\n" << ours[1];

  release = true;
  lonely_go = true;
  holder.join();
  waiter.join();
  lonely.join();
  EXPECT_FALSE(row_of("waiter"));
  EXPECT_FALSE(row_of("holder"));
}

// A kept thread renamed between its works is reported under its new name;
// a thread that holds a lock keeps the name it holds it under.
TEST(CheckedLock, AThreadRenamedBetweenWorksIsReportedUnderItsNewName) {
  on_thread("first work", [] {
    CheckedMutex m(1100), n(1200);
    { auto g = m.lock(); }
    {
      auto g = m.lock();
      rename_lock_thread("not while held");
      ASSERT_TRUE(row_of("first work"));
    }
    rename_lock_thread("second work");
    auto g = n.lock();
    EXPECT_FALSE(row_of("first work"));
    ASSERT_TRUE(row_of("second work"));
    EXPECT_EQ(row_of("second work")->held.size(), 1u);
    EXPECT_EQ(row_of("second work")->held[0].level, 1200u);
  });
}

// Threads fighting over one lock: each holder is alone inside, the waiters
// sleep and are woken, and every take and release is noted.
TEST(CheckedLock, AContendedLockKeepsItsHoldersApart) {
  CheckedMutex m(1100);
  CheckedCondVar cv;
  uint64_t count = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int threads = 4, rounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "contender");
      for (int i = 0; i < rounds; ++i) {
        auto g = m.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++count;
        inside.fetch_sub(1);
        if (i % 1000 == 0) cv.notify_all();
      }
    });
  {
    // A waiter on the same lock sees the last count the others leave.
    auto g = m.lock();
    EXPECT_FALSE(cv.wait_timeout_while(g, std::chrono::seconds(60), [&] { return count < threads * rounds - rounds; }));
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, uint64_t(threads) * rounds);
  EXPECT_FALSE(row_of("contender"));
  EXPECT_EQ(violations_of([&] { auto g = m.lock(); }).first, 0u);
}

TEST(CheckedLock, SnapshotsStayConsistentWhileOwnersChurn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "churn");
      CheckedMutex a(1100), b(1200), c(1300);
      while (!stop) {
        auto ga = a.lock();
        auto gb = b.lock();
        auto gc = c.lock();
      }
    });
  for (int i = 0; i < 2000; ++i) {
    for (const auto& row : lock_registry_snapshot()) {
      if (row.name != "churn") continue;
      ASSERT_LE(row.held.size(), 3u);
      for (size_t k = 0; k < row.held.size(); ++k) ASSERT_EQ(row.held[k].level, 1100 + 100 * k);
      if (row.waiting) {
        ASSERT_EQ(row.waiting->level, 1100 + 100 * row.held.size());
      }
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
}

}  // namespace halvorix::bound::checked_lock_test

namespace halvorix::bound::checked_lock_test {

TEST(Guarded, ValueOnlyThroughAHeldLock) {
  Guarded<std::vector<int>> items(1400, std::vector<int>{1, 2});
  CheckedCondVar cv;
  std::thread adder([&] {
    auto now = items.lock();
    now->push_back(3);
    cv.notify_all();
  });
  {
    auto now = items.lock();
    EXPECT_FALSE(cv.wait_timeout_while(now.guard(), std::chrono::seconds(10), [&] { return now->size() < 3; }));
    EXPECT_EQ(*now, (std::vector<int>{1, 2, 3}));
  }
  adder.join();
  EXPECT_TRUE(items.try_lock());
}

// A take whose number follows the one before by one saw nothing take the
// value between them; a take by another thread, or a try, is counted.
TEST(Guarded, TakesAreNumberedInOrder) {
  Guarded<int> value(1400, 0);
  const uint64_t first = value.lock().take_number();
  EXPECT_EQ(value.lock().take_number(), first + 1);
  std::thread([&] { *value.lock() = 1; }).join();
  const uint64_t after_other = value.lock().take_number();
  EXPECT_EQ(after_other, first + 3);
  ASSERT_TRUE(value.try_lock());
  EXPECT_EQ(value.lock().take_number(), after_other + 2);
}


// Every lock or try of a value made while an epoch was being built counts as
// a write there; a read, a value made outside it or made uncounted counts
// nothing, and a build ended gives back the epoch that was open before it.
TEST(Guarded, WritesCountInTheEpochTheValueWasMadeIn) {
  WriteEpoch outer, inner;
  std::optional<Guarded<int>> counted, nested, uncounted_value, after;
  {
    WriteEpoch::Building building(outer);
    counted.emplace(1400, 0);
    {
      WriteEpoch::Building again(inner);
      nested.emplace(1400, 0);
    }
    uncounted_value.emplace(bound::uncounted, 1400, 0);
    after.emplace(1400, 0);
  }
  Guarded<int> outside(1400, 0);
  EXPECT_EQ(counted->epoch(), &outer);
  EXPECT_EQ(nested->epoch(), &inner);
  EXPECT_EQ(after->epoch(), &outer);
  EXPECT_EQ(uncounted_value->epoch(), nullptr);
  EXPECT_EQ(outside.epoch(), nullptr);

  *counted->lock() = 1;
  EXPECT_EQ(outer.count(), 1u);
  ASSERT_TRUE(counted->try_lock());
  std::thread([&] { *after->lock() = 2; }).join();
  EXPECT_EQ(outer.count(), 3u);
  EXPECT_EQ(*counted->read(), 1);
  *uncounted_value->lock() = 3;
  *outside.lock() = 4;
  EXPECT_EQ(outer.count(), 3u);
  *nested->lock() = 5;
  EXPECT_EQ(inner.count(), 1u);
  EXPECT_EQ(outer.count(), 3u);
  // A read is a take all the same.
  const uint64_t take = counted->lock().take_number();
  EXPECT_EQ(counted->read().take_number(), take + 1);
}

// An output written through lock_output() counts nothing in the epoch;
// erase_where writes only when something is to go.
TEST(Guarded, OutputsAndEmptyErasesCountNoWrite) {
  WriteEpoch epoch;
  std::optional<Guarded<std::map<int, int>>> value;
  {
    WriteEpoch::Building building(epoch);
    value.emplace(1400);
  }
  (*value->lock_output())[1] = 10;
  (*value->lock_output())[2] = 20;
  EXPECT_EQ(epoch.count(), 0u);
  EXPECT_EQ(value->read()->size(), 2u);

  EXPECT_EQ(erase_where(*value, [](const auto& kv) { return kv.first > 5; }), 0u);
  EXPECT_EQ(epoch.count(), 0u) << "nothing erased, nothing written";
  EXPECT_EQ(erase_where(*value, [](const auto& kv) { return kv.second == 20; }), 1u);
  EXPECT_EQ(epoch.count(), 1u);
  EXPECT_EQ(*value->read(), (std::map<int, int>{{1, 10}}));
}

}  // namespace halvorix::bound::checked_lock_test
