#include "exec/capabilities.hpp"

#include <gtest/gtest.h>

#include "exec/remote/runner_observations.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::exec::capabilities_test {

using CapabilitiesTest = store::testing_fixture::TenantStoreTest;

TEST_F(CapabilitiesTest, ReadsTheRecordAndTakesAnythingElseAsEmpty) {
  EXPECT_EQ(capabilities_key("ssh:box 1"), "capabilities/ssh_box_1.json");
  EXPECT_EQ(read_capabilities(ts, "box"), Probed{});
  put("capabilities/box.json",
      R"({"at": 1700, "has": {"docker": true, "node22": false}, "env": "d1",
          "platform": {"arch": "x86_64", "os": "linux", "host": "h1", "targets": ["x86_64-unknown-linux-gnu"]},
          "later": 1})");
  Probed p = read_capabilities(ts, "box");
  EXPECT_EQ(p.at, 1700u);
  EXPECT_EQ(p.has, (std::map<std::string, bool>{{"docker", true}, {"node22", false}}));
  ASSERT_TRUE(p.platform);
  EXPECT_EQ(p.platform->host, "h1");
  EXPECT_EQ(p.platform->targets, std::vector<std::string>{"x86_64-unknown-linux-gnu"});
  put("capabilities/box.json", R"({"has": {}})");  // no `at`
  EXPECT_EQ(read_capabilities(ts, "box"), Probed{});
  put("capabilities/box.json", "not json");
  EXPECT_EQ(read_capabilities(ts, "box"), Probed{});
}

// A later observation of a backend's runners is merged into its record as it
// is read: answers that changed halve the freshness window (not below an
// hour), answers that held a whole window double it (not above a week).
TEST_F(CapabilitiesTest, ObservationsOfRentedRunnersAreMergedAsTheRecordIsRead) {
  Probed kept;
  kept.at = 1000;
  kept.has = {{"docker", true}, {"node", false}};
  struct Case {
    uint64_t fresh, at;
    std::map<std::string, bool> tools;
    uint64_t want_fresh;
  } cases[] = {
      {0, 2000, {{"docker", false}}, 43200},                 // changed: half of a day
      {5000, 2000, {{"docker", false}}, 3600},               // not below an hour
      {0, 1000 + 86400, {{"docker", true}}, 172800},         // held a whole window: doubled
      {0, 1000 + 86399, {{"docker", true}}, 86400},          // not quite a window
      {400000, 1000 + 400000, {{"docker", true}}, 604800},   // not above a week
      {0, 1000 + 86400, {{"cargo", true}}, 86400},           // nothing answered in both
      {0, 1000 + 86400, {}, 86400},                          // facts alone
  };
  for (const Case& c : cases) {
    Probed record = kept;
    record.fresh_secs = c.fresh;
    RunnerObservation seen{c.at, c.tools, {{"git-shallow", "false"}}};
    const Probed merged = merge_observation(record, seen);
    EXPECT_EQ(merged.fresh_secs, c.want_fresh) << c.at;
    EXPECT_EQ(merged.at, c.at);
    EXPECT_EQ(merged.facts.at("git-shallow"), "false");
    for (const auto& [name, present] : c.tools) EXPECT_EQ(merged.has.at(name), present);
    EXPECT_EQ(merged.has.at("node"), false);
  }
  // An observation no later than the record leaves it as it is.
  EXPECT_EQ(merge_observation(kept, RunnerObservation{1000, {{"docker", false}}, {}}), kept);

  // Through the store: the record read carries what the runners said.
  put("capabilities/rented-merge.json", R"({"at": 1000, "has": {"docker": true}})");
  EXPECT_EQ(strip_observations("rented-merge", "halvorix-observed has docker no\n", 5000), "");
  const Probed read = read_capabilities(ts, "rented-merge");
  EXPECT_EQ(read.at, 5000u);
  EXPECT_FALSE(read.has.at("docker"));
  EXPECT_EQ(read.fresh_secs, 43200u);
}

TEST(Platform, TheOneLineDescription) {
  Platform p{"aarch64", "Linux", "aarch64-unknown-linux-gnu", {}, 8, uint64_t(17179869184), 0, ""};
  EXPECT_EQ(describe_platform(p), "aarch64 linux, 8 cores, 16 GB, builds for aarch64-unknown-linux-gnu");
  p.mem_bytes = 1610612736;
  EXPECT_EQ(describe_platform(p), "aarch64 linux, 8 cores, 2 GB, builds for aarch64-unknown-linux-gnu");
  p.mem_bytes = 536870911;
  EXPECT_EQ(describe_platform(p), "aarch64 linux, 8 cores, 0 GB, builds for aarch64-unknown-linux-gnu");
  p.targets = {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"};
  p.cores = 0;
  p.mem_bytes = 0;
  EXPECT_EQ(describe_platform(p), "aarch64 linux, builds for x86_64-unknown-linux-gnu, aarch64-unknown-linux-gnu");
  p.targets.clear();
  p.host.clear();
  EXPECT_EQ(describe_platform(p), "aarch64 linux, builds for no Rust target");
  EXPECT_EQ(describe_platform(Platform{}), "unknown platform");
}

}  // namespace halvorix::exec::capabilities_test
