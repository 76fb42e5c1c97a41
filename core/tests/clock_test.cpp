#include "core/clock.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvorix::core::clock_test {

TEST(Clock, FormatDayTable) {
  struct Case { uint64_t secs; const char* day; };
  const Case cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {951868800, "2000-03-01"},
      {4102444800, "2100-01-01"},
      {4102444800 + 86400 * 59, "2100-03-01"},  // no 29 February in 2100
      {253402300799, "9999-12-31"},
      {253402300800, "10000-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(c.secs), c.day) << c.secs;
}

TEST(Clock, DayStartTable) {
  struct Case { const char* day; std::optional<uint64_t> secs; };
  const Case cases[] = {
      {"2024-03-01", 1709251200},
      {"2024/03/01", 1709251200},        // separators are not looked at
      {"2024-03-01T12:00:00Z", 1709251200},  // the rest is ignored
      {"1970-01-01", 0},
      {"+970-01-01", std::nullopt},      // year 970: before 1970
      {"2024-+3-01", 1709251200},        // a signed month fills its piece
      {"2024-13-01", 1735689600},        // month 13 rolls into January
      {"2024-01-32", 1706745600},        // 32 January is 1 February
      {"1969-12-31", std::nullopt},
      {"2024-3-1", std::nullopt},        // too short
      {"0000-00-00", std::nullopt},
      {"20x4-03-01", std::nullopt},
      {"2024-03-0\xc3\xa9", std::nullopt},  // a cut inside a character
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(day_start_secs(c.day), c.secs) << c.day;
}

TEST(Clock, DaysRoundTripFrom1970) {
  // Every day of a few whole years, across leap and century years.
  for (uint64_t start : {uint64_t{0}, uint64_t{946684800}, uint64_t{4070908800}}) {
    for (uint64_t d = 0; d < 800; ++d) {
      uint64_t secs = start + d * 86400;
      std::string day = format_day(secs);
      ASSERT_EQ(day_start_secs(day), secs) << day;
      ASSERT_EQ(format_day(secs + 86399), day);
    }
  }
}

TEST(Clock, CivilDaysBothWays) {
  // Every day from 1600 to 2500, before the epoch too.
  for (int64_t days = -135140; days < 193579; ++days) {
    const CivilDate c = civil_from_days(days);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), days) << days;
  }
  EXPECT_EQ(civil_from_days(-1).year, 1969);
  EXPECT_EQ(civil_from_days(-1).month, 12u);
  EXPECT_EQ(civil_from_days(-1).day, 31u);
  // Months and days out of range roll over, however far.
  struct Case { int64_t y, m, d; const char* day; };
  const Case cases[] = {
      {2024, 15, 1, "2025-03-01"},  {2024, 0, 1, "2023-12-01"},   {2024, -10, 1, "2023-02-01"},
      {2024, 25, 1, "2026-01-01"},  {2024, 2, 30, "2024-03-01"},  {2023, 3, 0, "2023-02-28"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(uint64_t(days_from_civil(c.y, c.m, c.d)) * 86400), c.day) << c.day;
}

TEST(Clock, UniqueIdsAreDistinctAndSortByTime) {
  std::string a = new_unique_id();
  std::string b = new_unique_id();
  ASSERT_EQ(a.size(), 31u);
  EXPECT_EQ(a[24], '-');
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);

  using namespace std::chrono;
  system_clock::time_point t1{seconds(1700000000) + nanoseconds(5)};
  system_clock::time_point t2{seconds(1700000000) + nanoseconds(6)};
  std::string late = unique_id_at(t2);
  std::string early = unique_id_at(t1);
  EXPECT_LT(early, late);  // time decides, not the counter
  EXPECT_EQ(early.substr(0, 24), "000001700000000000000005");
  EXPECT_EQ(unique_id_secs(early), 1700000000u);
}

TEST(Clock, UniqueIdsDistinctAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(new_unique_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Clock, UniqueIdSecsTable) {
  struct Case { std::string id; std::optional<uint64_t> secs; };
  const Case cases[] = {
      {"000001700000000999999999-000000", 1700000000},
      {"000001700000000999999999", 1700000000},  // the counter is not read
      {"+00001700000000999999999-x", 1700000000},
      {"00000170000000099999999", std::nullopt},  // 23 characters
      {"0000017000000009999999x9-000000", std::nullopt},
      {"-00001700000000999999999", std::nullopt},
      {"999999999999999999999999", 999999999999999},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_id_secs(c.id), c.secs) << c.id;
  uint64_t before = now_unix_secs();
  auto secs = unique_id_secs(new_unique_id());
  ASSERT_TRUE(secs);
  EXPECT_GE(*secs, before);
  EXPECT_LE(*secs, now_unix_secs());
}

TEST(Clock, BeforeTheEpoch) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(-5)};
  EXPECT_EQ(unix_secs_at(t), 0u);
  std::string id = unique_id_at(t);
  EXPECT_EQ(id.substr(0, 25), std::string(24, '0') + "-");
  EXPECT_EQ(id.size(), 31u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{milliseconds(1999)}), 1u);  // dropped, not rounded
}

}  // namespace halvorix::core::clock_test

namespace {

class FixedClock final : public halvorix::core::Clock {
 public:
  explicit FixedClock(uint64_t at) : at_(at) {}

 protected:
  uint64_t read_secs() const override { return at_; }

 private:
  uint64_t at_;
};

}  // namespace

TEST(ClockWatch, NotesTheSoonestTurnOfWhatWasDecidedAndCarriesToWorkers) {
  using halvorix::core::ClockWatch;
  const FixedClock clock(1000);
  // Outside a watch nothing is noted and nothing fails.
  EXPECT_TRUE(clock.reached(900));
  {
    ClockWatch outer;
    EXPECT_FALSE(outer.turns_at());
    EXPECT_TRUE(clock.reached(1000));  // come: it turns no more
    EXPECT_FALSE(outer.turns_at());
    EXPECT_FALSE(clock.reached(1300));
    EXPECT_EQ(outer.turns_at(), 1300u);
    {
      ClockWatch inner;
      EXPECT_FALSE(clock.reached(1200));
      EXPECT_EQ(inner.turns_at(), 1200u);
    }
    EXPECT_EQ(outer.turns_at(), 1200u);
    // A worker's reads go to the watch it carries.
    std::thread worker([&, watch = ClockWatch::current()] {
      const ClockWatch::Carry carry(watch);
      (void)clock.now_secs();  // a read of now turns the next second
    });
    worker.join();
    EXPECT_EQ(outer.turns_at(), 1001u);
    // The machine's clock read directly: nothing stands past now.
    (void)halvorix::core::now_unix_secs();
    EXPECT_EQ(outer.turns_at(), 0u);
  }
  EXPECT_EQ(ClockWatch::current(), nullptr);
}
