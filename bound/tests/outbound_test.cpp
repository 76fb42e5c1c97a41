/*
 * Tests the registry of outbound calls in progress and the thread labels attached to them. A call
 * takes the label of the thread that begins it and stays listed until its guard is ended,
 * destroyed or assigned over; ending a labelled call also records the time for that label. The
 * registry is shared between tests, so each uses its own kind and filters snapshots by it.
 */
#include "bound/outbound.hpp"

#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace halvorix::bound::outbound_test {

std::vector<OutboundCall> calls_of_kind(std::string_view kind) {
  std::vector<OutboundCall> out;
  for (auto& c : outbound_calls_snapshot())
    if (c.kind == kind) out.push_back(c);
  return out;
}

TEST(ThreadLabel, SetRestoreAndScope) {
  // A fresh thread starts without a label and keeps these changes away from the thread that runs
  // the other tests.
  std::thread([] {
    EXPECT_FALSE(thread_label());
    auto prev = set_thread_label("repo a/b");
    EXPECT_FALSE(prev);
    {
      ThreadLabelScope scope("tenant t");
      EXPECT_EQ(thread_label(), "tenant t");
    }
    EXPECT_EQ(thread_label(), "repo a/b");
    restore_thread_label(prev);
    EXPECT_FALSE(thread_label());
  }).join();
}

TEST(OutboundRegistry, CallsCarryTheirThreadsLabelOldestFirst) {
  // Declared outside the threads, so the calls stay open after the threads that began them have
  // ended.
  OutboundGuard first, second;
  std::thread([&] {
    ThreadLabelScope l("repo one");
    first = begin_outbound_call("reg-a", "one");
  }).join();
  // Separates the two start times, so that oldest first has one possible order.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread([&] {
    ThreadLabelScope l("repo two");
    second = begin_outbound_call("reg-a", "two");
  }).join();
  OutboundGuard unlabelled = begin_outbound_call("reg-a", "three");

  auto calls = calls_of_kind("reg-a");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].target, "one");
  EXPECT_EQ(calls[0].label, "repo one");
  EXPECT_EQ(calls[1].target, "two");
  EXPECT_FALSE(calls[2].label);
  EXPECT_EQ(calls[0].secs, 0u);

  auto report = outbound_calls_report("repo two");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].target, "two");
  // Labels are matched whole: "repo" does not find "repo two".
  EXPECT_TRUE(outbound_calls_report("repo").empty());

  // Ending a labelled call records its label; an unlabelled one records nothing.
  const size_t labels = label_activity_size();
  end_outbound_call(unlabelled);
  end_outbound_call(unlabelled);  // a second end does nothing
  EXPECT_EQ(label_activity_size(), labels);
  // The call labelled "repo one" is still open, so no end has been recorded for it.
  EXPECT_FALSE(since_last_outbound_end("repo one"));
  first = OutboundGuard();  // assigning over a guard ends its call
  auto since = since_last_outbound_end("repo one");
  ASSERT_TRUE(since);
  EXPECT_LT(*since, std::chrono::seconds(5));
  EXPECT_FALSE(since_last_outbound_end("never seen"));
  { OutboundGuard gone = std::move(second); }
  EXPECT_TRUE(calls_of_kind("reg-a").empty());
}

TEST(OutboundRegistry, TargetsAreCutToTwoHundredFortyCharacters) {
  std::string target;
  for (int i = 0; i < 300; ++i) target += "\xC3\xA9";  // é, two bytes each
  OutboundGuard g = begin_outbound_call("reg-b", target);
  auto calls = calls_of_kind("reg-b");
  ASSERT_EQ(calls.size(), 1u);
  // 300 characters are 600 bytes; the cut keeps 240 characters, which are 480 bytes.
  EXPECT_EQ(calls[0].target, target.substr(0, 480));
}

TEST(OutboundRegistry, LabelActivityEmptiesPastFourThousandNinetySix) {
  auto end_labelled = [](const std::string& label) {
    ThreadLabelScope l(label);
    OutboundGuard g = begin_outbound_call("reg-c", "x");
  };
  int n = 0;
  while (label_activity_size() < 4097) end_labelled(fmt::format("fill {}", n++));
  EXPECT_EQ(label_activity_size(), 4097u);
  EXPECT_TRUE(since_last_outbound_end("fill 0") || n < 4097);
  // The map may reach 4097 labels; the next end empties it first and leaves only its own label.
  end_labelled("the last one");
  EXPECT_EQ(label_activity_size(), 1u);
  EXPECT_TRUE(since_last_outbound_end("the last one"));
  EXPECT_FALSE(since_last_outbound_end(fmt::format("fill {}", n - 1)));
}

}  // namespace halvorix::bound::outbound_test
