/*
 * Tests that copies of a Cancel share one state that keeps its first reason, and that pushed Why
 * values nest and are restored by their guards. The Why tests each run in a thread of their own,
 * so they start from an empty Why whatever ran earlier.
 */
#include <gtest/gtest.h>

#include <thread>

#include "seam/cancel.hpp"
#include "seam/why.hpp"

namespace halvorix::seam::cancel_why_test {

TEST(Cancel, KeepsTheFirstReason) {
  Cancel c = new_cancel();
  EXPECT_FALSE(is_cancelled(c));
  EXPECT_EQ(cancel_reason(c), std::nullopt);
  Cancel clone = c;
  cancel_with_reason(clone, "A");
  EXPECT_TRUE(is_cancelled(c));
  cancel_with_reason(c, "B");
  EXPECT_EQ(cancel_reason(c), std::optional<std::string>("A"));
}

TEST(Cancel, RacingCancellersLeaveOneReason) {
  // Many short rounds give the two threads a chance to interleave in either order.
  for (int round = 0; round < 200; ++round) {
    Cancel c;
    std::thread t1([c] { c.cancel("one"); });
    std::thread t2([c] { c.cancel("two"); });
    t1.join();
    t2.join();
    auto r = c.reason();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == "one" || *r == "two");
  }
}

TEST(Why, StepsNestAndRestore) {
  std::thread([] {
    EXPECT_EQ(current_why(), Why{});
    {
      auto outer = push_why("judge", "q", "c");
      {
        // An empty argument depends on its position: the empty third keeps "c" from outer, while
        // the empty first in the next push clears "pass".
        auto inner = push_why("pass", "r", "");
        EXPECT_EQ(current_why(), (Why{"pass", "r", "c", false}));
        auto cleared = push_why("", "", "");
        EXPECT_EQ(current_why(), (Why{"", "r", "c", false}));
      }
      EXPECT_EQ(current_why(), (Why{"judge", "q", "c", false}));
      {
        auto live = take_why();
        EXPECT_TRUE(current_why().live_work);
        auto nested = push_why("land", "", "");
        EXPECT_TRUE(current_why().live_work);
        // This goes back to the values beneath nested, with live_work still set because the live
        // guard is in scope.
        put_why(nested);
        put_why(nested);  // a used guard does nothing
        EXPECT_EQ(current_why(), (Why{"judge", "q", "c", true}));
      }
      EXPECT_FALSE(current_why().live_work);
    }
    EXPECT_EQ(current_why(), Why{});
  }).join();
}

TEST(Why, GuardRestoresWhileUnwinding) {
  std::thread([] {
    auto base = push_why("pass", "r", "");
    try {
      auto g = push_why("judge", "q", "c");
      throw 1;
    } catch (int) {
    }
    EXPECT_EQ(current_why(), (Why{"pass", "r", "", false}));
  }).join();
}

}  // namespace halvorix::seam::cancel_why_test
