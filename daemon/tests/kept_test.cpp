// Kept tallies: the six tables written under state/kept/ when they changed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/upkeep/kept.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::kept_test {

class KeptTest : public plain_service_test::PlainServiceTest {};

TEST_F(KeptTest, WritesEveryTableOnceThenOnlyWhatChanged) {
  service->held.lock()->emplace(RepoBranch{"acme/app", "fix"}, "abc");
  service->stops.lock()->emplace(RepoBranch{"acme/app", "lint"}, StallCount{std::nullopt, 2, "hung at 3 min"});
  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), 6);
  EXPECT_EQ(read_key("state/kept/held.json"), R"([[["acme/app","fix"],"abc"]])");
  EXPECT_EQ(read_key("state/kept/stops.json"), R"([[["acme/app","lint"],[null,2,"hung at 3 min"]]])");
  EXPECT_EQ(read_key("state/kept/moots.json"), "[]");

  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), 6);

  // When the repo step first saw a change is kept from its own table.
  repo_tables(*service).first_listed.lock()->emplace(RepoBranch{"acme/app", "fix"}, 1700000000);
  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), 7);
  EXPECT_EQ(read_key("state/kept/arrived.json"), R"([["acme/app","fix",1700000000]])");
}

TEST_F(KeptTest, ARestartKeepsWhenChangesArrivedAndTheirApprovals) {
  {
    RepoTables& tables = repo_tables(*service);
    tables.first_listed.lock()->emplace(RepoBranch{"acme/app", "fix"}, 1700000000);
    tables.first_listed.lock()->emplace(RepoBranch{"acme/app", "docs"}, 1700000100);
    tables.approval_cache.lock()->emplace(std::pair<std::string, uint64_t>{"acme/app", 12}, "abc");
  }
  save_kept_tallies(*service);
  EXPECT_EQ(read_key("state/kept/arrived.json"),
            R"([["acme/app","docs",1700000100],["acme/app","fix",1700000000]])");
  EXPECT_EQ(read_key("state/kept/approvals.json"), R"([["acme/app",12,"abc"]])");

  auto again = start_tenant_service(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  ASSERT_TRUE(again);
  RepoTables& tables = repo_tables(*again);
  EXPECT_EQ(*tables.first_listed.lock(),
            (std::map<RepoBranch, uint64_t>{{{"acme/app", "docs"}, 1700000100}, {{"acme/app", "fix"}, 1700000000}}));
  EXPECT_EQ(tables.approval_cache.lock()->at({"acme/app", 12}), "abc");
  // Nothing changed: the first save after the restart writes neither file.
  const int before = store->writes.load();
  save_kept_tallies(*again);
  EXPECT_EQ(store->writes.load(), before);
}

TEST_F(KeptTest, AFailedWriteIsReportedAndTriedAgainByTheNextSave) {
  save_kept_tallies(*service);
  const int before = store->writes.load();
  service->pins.lock()->emplace(RepoBranch{"acme/app", "staging"}, "def");
  store->refuse_writes = true;
  ::testing::internal::CaptureStderr();
  save_kept_tallies(*service);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "halvorix: acme: pins not kept: the disk is full\n");
  store->refuse_writes = false;
  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), before + 1);
  EXPECT_EQ(read_key("state/kept/pins.json"), R"([[["acme/app","staging"],"def"]])");
}

}  // namespace halvorix::daemon::kept_test
