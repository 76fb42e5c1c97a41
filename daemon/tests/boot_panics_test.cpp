// Caught panics: their records and the bounded, day-long panic log.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "bound/outbound.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"

#include <thread>

namespace halvorix::daemon::boot_panics_test {

// These tests check how a caught exception becomes a panic record, how the log merges, ages and
// bounds such records, and how each thread holds its last panic until someone takes it. The log
// tests vary only place and time, passing the clock in as plain seconds, so no test waits. A panic
// raised under the installed hook fills its thread's slot; taking it, or making a record from the
// caught exception, empties the slot again.
CaughtPanic at_place(std::string place, uint64_t at) {
  CaughtPanic p;
  p.thread = "acme loop";
  p.message = "boom";
  p.location = std::move(place);
  p.at = at;
  return p;
}

class PanicLogTest : public ::testing::Test {
 protected:
  void keep(CaughtPanic p) {
    ::testing::internal::CaptureStderr();
    // Recording also writes a line to stderr, which is captured so that a test can compare it.
    record_caught_panic(log, std::move(p));
    last_line = ::testing::internal::GetCapturedStderr();
  }
  PanicLog log;
  std::string last_line;
};

TEST_F(PanicLogTest, TheSameFaultEveryPassKeepsOneGrowingEntry) {
  const uint64_t week = 7 * 86400;
  // Both ends count: 604800 / 600 + 1 = 1009 records of one place.
  for (uint64_t t = 0; t <= week; t += 600) keep(at_place("pass.cpp:10", 1'000'000 + t));
  EXPECT_EQ(last_line, "panic caught in acme loop at pass.cpp:10: boom\n");
  auto recent = recent_panics(log, 1'000'000 + week);
  ASSERT_EQ(recent.size(), 1u);
  // The count spans the whole week although its first record is far older than a day: the entry
  // ages from its latest time, which each repeat renews.
  EXPECT_EQ(recent[0].count, week / 600 + 1);
  EXPECT_EQ(recent[0].at, 1'000'000 + week);
}

TEST_F(PanicLogTest, AtSixtyFourPlacesTheOldestGoes) {
  // Entry 30 gets time 5000 and the others 5010 to 5073, so the oldest by time is not the first
  // one inserted.
  for (int i = 0; i < 64; ++i) keep(at_place(fmt::format("f.cpp:{}", i), 5000 + (i == 30 ? 0 : 10 + i)));
  keep(at_place("new.cpp:1", 6000));
  auto recent = recent_panics(log, 6000);
  ASSERT_EQ(recent.size(), 64u);
  for (const auto& p : recent) EXPECT_NE(p.location, "f.cpp:30");
}

TEST_F(PanicLogTest, EntriesLastADayExactly) {
  keep(at_place("old.cpp:1", 1000));
  keep(at_place("mid.cpp:1", 1001));
  // The ages are 86399 and 86398 seconds, both under a day.
  EXPECT_EQ(recent_panics(log, 1000 + 86399).size(), 2u);
  EXPECT_EQ(recent_panics(log, 1000 + 86400).size(), 1u);  // a day old: left out
  EXPECT_EQ(recent_panics(log, 500).size(), 2u);            // later than now: recent
  keep(at_place("new.cpp:1", 1000 + 86400));                // drops old.cpp, keeps mid.cpp
  // Asked as of 1001, old.cpp would be one second old and listed if it were still held, so its
  // absence shows that recording removed it. Reading alone did not, as the query at 500 still
  // found both.
  auto recent = recent_panics(log, 1001);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].location, "mid.cpp:1");
  EXPECT_EQ(recent[1].location, "new.cpp:1");
}

TEST(CaughtPanicRecord, TellsTextPayloadsFromOthers) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // The record must be made inside the handler, where current_exception() still refers to the
      // thrown object.
      return caught_panic_record(std::current_exception());
    }
    return CaughtPanic{};
  };
  EXPECT_EQ(caught([] { throw std::string(fmt::format("job {} lost", 7)); }).message, "job 7 lost");
  EXPECT_EQ(caught([] { throw "static text"; }).message, "static text");
  EXPECT_EQ(caught([] { throw std::runtime_error("bad state"); }).message, "bad state");
  // A payload that is neither text nor a std::exception gets a placeholder message.
  EXPECT_EQ(caught([] { throw 42; }).message, "(no message)");

  bound::ThreadLabelScope label("acme loop");
  CaughtPanic own = caught([] { panic("the train lost its head"); });
  EXPECT_EQ(own.message, "the train lost its head");
  EXPECT_EQ(own.thread, "acme loop");
  // The place is where panic() was called; a plain throw, as in the last check, leaves it empty.
  EXPECT_TRUE(own.location.find("boot_panics_test.cpp:") != std::string::npos) << own.location;
  EXPECT_FALSE(own.detail.empty());
  EXPECT_TRUE(caught([] { throw 1; }).location.empty());
}

// The hook keeps each thread's last panic for the code that catches it.
TEST(LastPanic, EachThreadKeepsItsLastPanicUnderItsLabel) {
  install_last_panic_hook();
  // The handler swallows the panic without making a record, so the thread's slot stays filled for
  // the test to take.
  auto raise = [](const std::string& message) {
    try {
      panic(message);
    } catch (const Panic&) {
    }
  };
  {
    bound::ThreadLabelScope label("acme loop");
    (void)take_last_panic();
    raise("first");
    raise("second");
    // The slot holds one panic, so the second replaced the first.
    const std::optional<LastPanic> last = take_last_panic();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->label, "acme loop");
    EXPECT_EQ(last->message, "second");
    EXPECT_TRUE(last->location.find("boot_panics_test.cpp:") != std::string::npos) << last->location;
    EXPECT_FALSE(last->backtrace.empty());
    EXPECT_GT(last->at, 0u);
    EXPECT_FALSE(take_last_panic()) << "taken once";
  }
  std::optional<LastPanic> named, unnamed, other;
  // No label scope is open on this thread, so the label falls back to the thread's name, or to
  // "unnamed" when that is empty. Joining first makes the results readable here.
  std::thread([&] {
    name_this_thread("hx-tasks");
    raise("in tasks");
    named = take_last_panic();
    name_this_thread("");
    raise("nameless");
    unnamed = take_last_panic();
  }).join();
  ASSERT_TRUE(named && unnamed);
  EXPECT_EQ(named->label, "thread hx-tasks");
  EXPECT_EQ(unnamed->label, "thread unnamed");
  // Another thread's panic is not this one's.
  std::thread([&] { raise("elsewhere"); }).join();
  EXPECT_FALSE(take_last_panic());

  // The record a catch makes takes the hook's backtrace.
  try {
    panic("caught here");
  } catch (...) {
    const CaughtPanic caught = caught_panic_record(std::current_exception());
    EXPECT_EQ(caught.message, "caught here");
    EXPECT_FALSE(caught.detail.empty());
  }
  EXPECT_FALSE(take_last_panic()) << "the catch took it";
}

TEST(LastPanic, BacktracesAreCutAtACharactersStart) {
  const std::string whole(kPanicBacktraceMax, 'f');
  EXPECT_EQ(cut_backtrace(whole), whole);
  // One byte past the limit is enough to cut and add the marker; exactly at the limit the text
  // stays whole.
  EXPECT_EQ(cut_backtrace(whole + "g"), whole + "\n...");
  // A two-byte character across the limit goes whole.
  const std::string split = std::string(kPanicBacktraceMax - 1, 'f') + "\xc3\xa9" + "tail";
  // The character's two bytes lie on either side of the limit, so the cut moves back one byte
  // instead of leaving half of it.
  EXPECT_EQ(cut_backtrace(split), std::string(kPanicBacktraceMax - 1, 'f') + "\n...");
}

}  // namespace halvorix::daemon::boot_panics_test
