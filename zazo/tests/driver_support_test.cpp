/*
 * Checks the helpers that merge drivers share: running deep recursion on large stacks, joining
 * lines, keeping both sides' additions where the base was blank, and spotting conflict marker
 * lines.
 */
#include "zazo/resolve/driver_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zazo/zazo_text.hpp"

namespace halvorix::zazo_driver_support_test {

using namespace halvorix::zazo;
using Items = std::vector<std::string>;

// Recursion deep enough to overflow a default 8 MiB stack, not 256 MiB.
size_t depth(size_t n) {
  // Volatile keeps the frame from being optimised away. Each level takes at least 1 KiB, so
  // 120,000 levels need about 117 MiB. The last level returns 0, which makes depth(n) equal n.
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : 1 + depth(n - 1);
}

TEST(DriverSupport, ParseOnABigStack) {
  // Six characters times 20,000 gives the 120,000 levels expected below.
  std::function<size_t(std::string_view)> deep = [](std::string_view t) { return depth(t.size() * 20'000); };
  EXPECT_EQ(parse_on_big_stack(deep, "abcdef"), std::optional<size_t>(120'000));
  std::function<int(std::string_view)> throws = [](std::string_view) -> int { throw std::runtime_error("bad rust"); };
  try {
    (void)parse_on_big_stack(throws, "x");
    FAIL() << "the job's exception reaches the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad rust");
  }
}

TEST(DriverSupport, JobsOnBigStacksAtOnce) {
  std::vector<size_t> got(3, 0);
  std::vector<std::function<void()>> jobs;
  // The index is captured by value, and each job writes only its own element, so the jobs share no
  // data that needs a lock.
  for (size_t i = 0; i < got.size(); ++i) jobs.emplace_back([&got, i] { got[i] = depth(100'000 + i); });
  EXPECT_TRUE(run_on_big_stacks(jobs));
  EXPECT_EQ(got, (std::vector<size_t>{100'000, 100'001, 100'002}));

  // Every job is waited for; the exception reaches the caller.
  bool other_ran = false;
  // The throwing job comes first, so the second one's flag shows that a failure does not cancel
  // the rest.
  std::vector<std::function<void()>> throwing{[] { throw std::runtime_error("bad split"); },
                                              [&] { other_ran = true; }};
  EXPECT_THROW(run_on_big_stacks(throwing), std::runtime_error);
  EXPECT_TRUE(other_ran);
}

TEST(DriverSupport, LinesKeepBothAndMarkers) {
  EXPECT_EQ(join_driver_lines({"a", "b"}, false), "a\nb");
  EXPECT_EQ(join_driver_lines({"a", "b"}, true), "a\nb\n");
  EXPECT_EQ(join_driver_lines({}, true), "\n");
  EXPECT_EQ(join_driver_lines({}, false), "");

  // A line both sides start with is kept once. A base with text in it refuses, while tabs and
  // no-break spaces count as blank.
  EXPECT_EQ(keep_both_over_blank_base({""}, {"x"}, {"x", "y"}), (Items{"x", "y"}));
  EXPECT_EQ(keep_both_over_blank_base({"z"}, {"x"}, {"y"}), std::nullopt);
  EXPECT_EQ(keep_both_over_blank_base({}, {"a", "b"}, {"a", "b"}), (Items{"a", "b"}));
  EXPECT_EQ(keep_both_over_blank_base({" \t", "\u00a0"}, {"t"}, {"c"}), (Items{"t", "c"}));

  auto markers = [](size_t n) {
    return ConflictMarkers{std::string(n, '<'), std::string(n, '|'), std::string(n, '='), std::string(n, '>')};
  };
  // The marker is the middle line of a longer text and ends in a carriage return, and it is still
  // found. The length must match exactly: seven characters are no marker when eight are asked for.
  const std::string text = "a\r\n" + std::string(7, '=') + "\r\nb";
  EXPECT_TRUE(any_marker_line({"x", text}, markers(7)));
  EXPECT_FALSE(any_marker_line({"x", text}, markers(8)));
  EXPECT_FALSE(is_marker_line(std::string(7, '<') + " ours", markers(7)));
  EXPECT_TRUE(is_marker_line(std::string(7, '>'), markers(7)));
}

}  // namespace halvorix::zazo_driver_support_test
