#include "exec/capabilities.hpp"

#include <gtest/gtest.h>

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

}  // namespace halvorix::exec::capabilities_test
