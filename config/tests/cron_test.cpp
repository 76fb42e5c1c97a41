#include "config/cron.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cron_test {

using halvorix::config::CronSchedule;
using halvorix::config::last_cron_time;
using halvorix::config::next_cron_time;
using halvorix::config::parse_cron;

constexpr int64_t kDay = 86400;
// 2024-01-01, a Monday.
constexpr int64_t kJan1 = 19723 * kDay;

CronSchedule must(std::string_view text) {
  auto s = parse_cron(text);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().to_string());
  return s ? *s : CronSchedule{};
}

TEST(Cron, NextIsStrictlyAfterTheMinuteAndLastIsAtOrBefore) {
  auto s = must("0 3 * * *");
  EXPECT_EQ(next_cron_time(s, kJan1 + 3 * 3600), kJan1 + kDay + 3 * 3600);
  EXPECT_EQ(next_cron_time(s, kJan1 + 3 * 3600 - 1), kJan1 + 3 * 3600);
  EXPECT_EQ(last_cron_time(s, kJan1 + 3 * 3600 + 30), kJan1 + 3 * 3600);
  EXPECT_EQ(last_cron_time(s, kJan1 + 3 * 3600 - 1), kJan1 - kDay + 3 * 3600);
  // Nothing before 1970 is searched.
  EXPECT_EQ(last_cron_time(s, 60), std::nullopt);
}

TEST(Cron, FieldsReadToTheirSets) {
  EXPECT_EQ(must("*/15 * * * *").minutes, (1ull << 0) | (1ull << 15) | (1ull << 30) | (1ull << 45));
  EXPECT_EQ(must("5/15 * * * *").minutes, (1ull << 5) | (1ull << 20) | (1ull << 35) | (1ull << 50));
  EXPECT_EQ(must("5 * * * *").minutes, 1ull << 5);
  EXPECT_EQ(must("0 0 * * 7"), must("0 0 * * 0"));
  EXPECT_EQ(must("0 0 * * sun"), must("0 0 * * 0"));
  EXPECT_EQ(must("0 0 * * MON").weekdays, 1 << 1);
  EXPECT_EQ(must("0 0 * JAN *").months, 1 << 1);
  EXPECT_EQ(must("0 0 * * 5-7").weekdays, (1 << 5) | (1 << 6) | (1 << 0));
  EXPECT_EQ(must("  0   3 * *\t* ").hours, 1u << 3);
  auto s = must("0 0 */2 * */2");
  EXPECT_TRUE(s.days_any);
  EXPECT_TRUE(s.weekdays_any);
}

// Days of January 2024 at which a daily-at-midnight schedule fires.
std::vector<int> january_days(const CronSchedule& s) {
  std::vector<int> days;
  int64_t t = kJan1 - 1;
  while (auto n = next_cron_time(s, t)) {
    if (*n >= kJan1 + 31 * kDay) break;
    days.push_back(int((*n - kJan1) / kDay) + 1);
    t = *n;
  }
  return days;
}

TEST(Cron, DayRule) {
  // 2024-01-05 is a Friday; the 13th is a Saturday.
  EXPECT_EQ(january_days(must("0 0 13 * 5")), (std::vector<int>{5, 12, 13, 19, 26}));
  EXPECT_EQ(january_days(must("0 0 * * 5")), (std::vector<int>{5, 12, 19, 26}));
  EXPECT_EQ(january_days(must("0 0 13 * *")), (std::vector<int>{13}));
  EXPECT_EQ(january_days(must("0 0 */2 * *")).size(), 31u);
  EXPECT_EQ(january_days(must("0 0 * * */2")).size(), 31u);
  EXPECT_EQ(january_days(must("0 0 1-31/2 * *")).size(), 16u);
}

// Days that the month lacks are passed over, leap days come every four
// years, and the times are UTC: a day on which clocks change elsewhere has
// its 24 hours like any other.
TEST(Cron, MonthEndsLeapDaysAndClockChanges) {
  constexpr int64_t kFeb29 = kJan1 + (31 + 28) * kDay;  // 2024-02-29
  EXPECT_EQ(next_cron_time(must("0 0 31 * *"), kJan1 + 30 * kDay), kJan1 + (31 + 29 + 30) * kDay);  // Mar 31
  EXPECT_EQ(next_cron_time(must("0 0 29 2 *"), kFeb29), kFeb29 + (366 + 365 + 365 + 365) * kDay);  // 2028-02-29
  EXPECT_EQ(last_cron_time(must("0 0 29 2 *"), kFeb29 - 1), kFeb29 - (365 + 365 + 365 + 366) * kDay);  // 2020-02-29
  // The last of each month: 28 through 31 with the month's own length.
  std::vector<int64_t> ends;
  auto s = must("59 23 28-31 * *");
  for (int64_t t = kJan1; ends.size() < 4;) {
    t = *next_cron_time(s, t);
    if (!next_cron_time(s, t) || *next_cron_time(s, t) - t > kDay) ends.push_back(t);
  }
  EXPECT_EQ(ends.front(), kJan1 + 31 * kDay - 60);
  EXPECT_EQ(ends[1], kFeb29 + kDay - 60);
  EXPECT_EQ(ends[3], kJan1 + (31 + 29 + 31 + 30) * kDay - 60);  // Apr 30
  // 2024-03-31 and 2024-10-27, when clocks change in much of Europe at
  // 01:00 UTC: a schedule at 01:30 fires once, a day after the day before.
  const int64_t mar31 = kJan1 + (31 + 29 + 30) * kDay, oct27 = kJan1 + 300 * kDay;
  auto half_past_one = must("30 1 * * *");
  EXPECT_EQ(next_cron_time(half_past_one, mar31), mar31 + 5400);
  EXPECT_EQ(next_cron_time(half_past_one, mar31 + 5400), mar31 + kDay + 5400);
  EXPECT_EQ(last_cron_time(half_past_one, oct27 + 5400 + 59), oct27 + 5400);
  EXPECT_EQ(last_cron_time(half_past_one, oct27 + 5399), oct27 - kDay + 5400);
}

TEST(Cron, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"0 0 30 2 *", "`0 0 30 2 *` never runs: no date has that day in that month"},
      {"0 0 31 4 *", "`0 0 31 4 *` never runs: no date has that day in that month"},
      {"60 * * * *", "minute 60 is out of range (0-59)"},
      {"x * * * *", "`x` is not a minute (0-59)"},
      {"*/0 * * * *", "`*/0`: a step is a whole number above 0"},
      {"10-5 * * * *", "`10-5`: a range runs low to high"},
      {"0 3 * *",
       "`0 3 * *` is not a cron schedule: five fields, minute hour day-of-month month day-of-week "
       "(`0 3 * * *`)"},
      {"0 3 * * * *",
       "`0 3 * * * *` is not a cron schedule: five fields, minute hour day-of-month month "
       "day-of-week (`0 3 * * *`)"},
      // The weekday is read first.
      {"x * * * funday", "`funday` is not a weekday (0-7)"},
  };
  for (const auto& c : cases) {
    auto s = parse_cron(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
  EXPECT_TRUE(parse_cron("0 0 29 2 *"));
  // The number's own fault stands behind the message.
  EXPECT_EQ(parse_cron("x * * * *").error().chain().size(), 2u);
}

}  // namespace cron_test
