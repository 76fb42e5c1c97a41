// When a landed release went live, from the home's swap log and update
// record; and whether a move's remembered zazo was made onto an older tip.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/service/jobs/stale_zazo.hpp"
#include "daemon/service/landed/live_since.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::live_since_test {

class LiveSince : public ::testing::Test {
 protected:
  testing::TempDir home{"hx-live-since"};
  void put(const char* name, const std::string& text) { std::ofstream(home.path() / name) << text; }
  static std::vector<StepRun> release(const std::string& output) {
    return {StepRun{"build", "passed", "v9 published", {}, 0}, StepRun{"release tool", "passed", output, {}, 0}};
  }
};

TEST_F(LiveSince, TheReleaseStepsVersionOrElseTheCommitNamesTheSwapsThatCount) {
  EXPECT_EQ(release_step_version("  v1.4.0 published to the channel"), "1.4.0");
  EXPECT_EQ(release_step_version("vv2.0"), "2.0");
  // Nothing recorded yet.
  EXPECT_FALSE(release_live_since(home.path(), release("v1.4.0 published"), "abc"));

  put("swaps.ndjson",
      "{\"version\":\"1.4.0\",\"live_at\":300,\"rolled_back\":true}\n"
      "not json\n"
      "{\"version\":\"1.4.0\",\"live_at\":200}\n"
      "{\"version\":7,\"to\":\"1.4.0\",\"live_at\":250}\n"
      "{\"version\":\"1.3.0\",\"commit\":\"abc\",\"live_at\":100}\n"
      "{\"version\":\"1.4.0\",\"live_at\":-5}\n");
  // The rolled-back swap is passed over; of the two that count the later wins.
  EXPECT_EQ(release_live_since(home.path(), release("  v1.4.0 published, then more"), "zzz"), 250u);
  // No release step: only the commit names records.
  EXPECT_EQ(release_live_since(home.path(), {StepRun{"deploy", "passed", "1.4.0", {}, 0}}, "abc"), 100u);
  EXPECT_FALSE(release_live_since(home.path(), {}, ""));
  // The update record counts beside the log.
  put("update.json", "{\"version\":\"1.4.0\",\"live_at\":900}");
  EXPECT_EQ(release_live_since(home.path(), release("v1.4.0 published"), ""), 900u);
}

TEST(StaleZazo, APairOnlyForTheSameHeadOntoAnOlderTip) {
  zazo::Planned z;
  z.head = "h1";
  z.onto = "t1";
  EXPECT_EQ(stale_zazo_pair_of(z, "h1", std::string("t2")), (ZazoPair{"t1", "t2"}));
  EXPECT_FALSE(stale_zazo_pair_of(z, "h1", std::string("t1")));
  EXPECT_FALSE(stale_zazo_pair_of(z, "h0", std::string("t2"))) << "made for an older head";
  EXPECT_FALSE(stale_zazo_pair_of(z, "h1", std::nullopt)) << "no known tip";
  EXPECT_FALSE(stale_zazo_pair_of(std::nullopt, "h1", std::string("t2")));
}

}  // namespace halvorix::daemon::live_since_test
