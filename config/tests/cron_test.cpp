#include "config/cron.hpp"

#include <gtest/gtest.h>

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
