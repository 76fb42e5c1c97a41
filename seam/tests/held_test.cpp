/*
 * Tests the texts made for a Held and that a Held put into an Error can be found again. The same
 * wait text opens both the display form and the error message.
 */
#include <gtest/gtest.h>

#include "seam/held.hpp"

namespace halvorix::seam::held_test {

TEST(Held, WaitTextShowsTheTimeOfDayOnly) {
  struct Case {
    std::optional<uint64_t> until;
    const char* text;
  };
  // 90'061 is one day plus 3'661 seconds: the day and the last second are dropped, leaving 01:01.
  // Zero is a real time, midnight, and not the same as no time.
  const Case cases[] = {
      {std::nullopt, "waiting for the forge budget"},
      {0, "waiting for the forge budget until 00:00Z"},
      {86'399, "waiting for the forge budget until 23:59Z"},
      {90'061, "waiting for the forge budget until 01:01Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(held_text(Held{c.until, "x", "y"}), c.text);
}

TEST(Held, DisplayJoinsWaitCallerAndReason) {
  Held h{std::nullopt, "change.merge", "is held: cooling down"};
  EXPECT_EQ(held_display(h), "waiting for the forge budget: change.merge is held: cooling down");
  h.until = 3'600 + 5 * 60;
  EXPECT_EQ(held_error(h).message(), "waiting for the forge budget until 01:05Z: change.merge is held: cooling down");
}

TEST(Held, FoundThroughContextAndNotInOtherErrors) {
  Error e = held_error(Held{42, "status.write", "yields"});
  e.context("posting the status");
  e.context("pass of o/r");
  const Held* found = find_held(e);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (Held{42, "status.write", "yields"}));
  // The context added last comes first in the text.
  EXPECT_EQ(e.to_string().substr(0, 19), "pass of o/r: postin");

  Error plain("connection refused");
  plain.context("fetching");
  EXPECT_EQ(find_held(plain), nullptr);
}

}  // namespace halvorix::seam::held_test
