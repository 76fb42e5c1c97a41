// The waits until claimed: samples from the latency series "claimed" (one
// per item, its earliest claim in the window) and the normal wait made of
// them (the 90th percentile doubled, at least a minute, 30 minutes with too
// few samples).

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/work/claim_waits.hpp"
#include "seam/store.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon {
namespace {

TEST(ClaimWaits, TheNormalWaitIsTheNinetiethPercentileDoubled) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t normal;
  } cases[] = {
      {{}, 1800},
      {{5000, 9000}, 1800},                                  // fewer than three
      {{10, 20, 30}, 60},                                    // rank 3 of 3: 30 doubled, raised to a minute
      {{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 1800},  // rank 9 of 10
      {{1000, 900, 800, 700, 600, 500, 400, 300, 200, 100, 5000}, 2000},  // rank 10 of 11, unsorted
  };
  for (const Case& c : cases) EXPECT_EQ(normal_wait_of(c.samples), c.normal) << c.samples.size();
}

using ClaimWaitsTest = store::testing_fixture::TenantStoreTest;

TEST_F(ClaimWaitsTest, OneSamplePerItemFromItsEarliestClaimInTheWindow) {
  const uint64_t day = 20'000 * 86'400;
  auto line = [](const char* from, uint64_t raised, uint64_t at) {
    return fmt::format(R"({{"repo":"acme/app","from":"{}","raised":{},"at":{},"by":"bot"}})", from, raised, at);
  };
  const std::string first = fmt::format("goal/claimed-{}.ndjson", core::format_day(day));
  const std::string second = fmt::format("goal/claimed-{}.ndjson", core::format_day(day + 86'400));
  ASSERT_TRUE(seam::store_append(ts, first, line("a", day, day + 100)));
  ASSERT_TRUE(seam::store_append(ts, first, line("early", day, day + 5)));      // before the window
  ASSERT_TRUE(seam::store_append(ts, first, "not json"));
  ASSERT_TRUE(seam::store_append(ts, second, line("a", day, day + 86'450)));    // a later claim of "a"
  ASSERT_TRUE(seam::store_append(ts, second, line("b", day + 86'500, day + 86'440)));  // raised after: 0
  ASSERT_TRUE(seam::store_append(ts, second, line("late", day, day + 90'000)));  // after the window
  std::vector<uint64_t> got = claim_wait_samples(ts, day + 50, day + 90'000);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 100}));
}

}  // namespace
}  // namespace halvorix::daemon
