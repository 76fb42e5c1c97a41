// A move's resource estimates from the store's series, the grouping of
// waiting checks by their shared name, and the short-check test.

#include <gtest/gtest.h>

#include <cmath>

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_estimates.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {
namespace {

class MoveEstimates : public test_fixture::StoreTest {
 protected:
  MoveEstimateContext move() { return {ts, "acme/w", "main"}; }
  std::string run_key(std::string_view check) { return hashed_run_key("acme/w", "main", check); }
  static std::map<std::string, config::Check> checks(std::initializer_list<const char*> names) {
    std::map<std::string, config::Check> out;
    for (const char* n : names) out[n] = config::Check{};
    return out;
  }
  const std::string repo = repo_file_key("acme/w");
};

TEST_F(MoveEstimates, NoChecksFallToTheRepoFiguresAndNoProcessorFigure) {
  EXPECT_EQ(max_check_cpus(move(), {}), std::nullopt);
  EXPECT_EQ(max_check_disk(move(), {}), std::nullopt);
  EXPECT_EQ(max_check_memory(move(), {}), std::nullopt);
  ASSERT_TRUE(store::record_cpu_sample(ts, "elsewhere", 8.0));
  ASSERT_TRUE(store::record_disk_samples(ts, "elsewhere", repo, 10));
  ASSERT_TRUE(store::record_memory_samples(ts, "elsewhere", repo, 30));
  EXPECT_EQ(max_check_cpus(move(), {}), std::nullopt);  // the tenant figure stands in for checks only
  EXPECT_EQ(max_check_disk(move(), {}), 10u);
  EXPECT_EQ(max_check_memory(move(), {}), 30u);
}

TEST_F(MoveEstimates, DiskUsesTheRepoOnlyWhenNoCheckHasAFigure) {
  ASSERT_TRUE(store::record_disk_samples(ts, run_key("a"), repo, 5));
  ASSERT_TRUE(store::record_disk_samples(ts, "elsewhere", repo, 10));  // the repo's peak is now 10
  EXPECT_EQ(max_check_disk(move(), checks({"a", "b"})), 5u);
  // A figure under the check's bare name counts when its run key has none.
  ASSERT_TRUE(store::record_memory_samples(ts, "b", "other-repo", 7));
  ASSERT_TRUE(store::record_memory_samples(ts, run_key("a"), "other-repo", 3));
  EXPECT_EQ(max_check_memory(move(), checks({"a", "b"})), 7u);
}

TEST_F(MoveEstimates, ProcessorsFallBackToTheTenantFigureCheckByCheck) {
  ASSERT_TRUE(store::record_cpu_sample(ts, run_key("a"), 2.0));
  ASSERT_TRUE(store::record_cpu_sample(ts, "elsewhere", 4.0));
  ASSERT_TRUE(store::record_cpu_sample(ts, "more", 6.0));
  // The tenant figure: the upper middle of 2, 4 and 6 (the medians of every key).
  ASSERT_EQ(store::typical_cpu(ts), 4.0);
  EXPECT_EQ(max_check_cpus(move(), checks({"a", "b"})), 4.0);
  EXPECT_EQ(max_check_cpus(move(), checks({"a"})), 2.0);
}

TEST(CheckGroups, NamesEndingInTheirOwnCheckShareABase) {
  const std::map<std::pair<std::string, std::string>, std::string> entries = {
      {{"x (check a)", "1"}, "a"},
      {{"x (check b)", "2"}, "b"},
      {{"y (check c)", "3"}, "d"},  // the ending of another check: not stripped
      {{"z", "4"}, "e"},
  };
  const CheckGroups want = {{"x", {"a", "b"}}, {"y (check c)", {}}, {"z", {}}};
  EXPECT_EQ(group_check_suffixes(entries), want);
  EXPECT_TRUE(group_check_suffixes({}).empty());
}

TEST(ShortCheck, FirstKnownNameUnderTwoMinutes) {
  struct Case {
    std::vector<std::string> names;
    std::map<std::string, double> secs;
    bool want;
  };
  const Case cases[] = {
      {{}, {{"a", 1.0}}, false},
      {{"a"}, {}, false},
      {{"a", "b"}, {{"a", 300.0}, {"b", 119.9}}, true},
      {{"a"}, {{"a", 120.0}}, false},
      {{"a"}, {{"a", std::nan("")}}, false},
      {{"gone", "b"}, {{"b", 10.0}}, true},
      {{"A"}, {{"a", 1.0}}, false},  // names match by exact bytes
  };
  for (const Case& c : cases) EXPECT_EQ(has_short_check(c.names, c.secs), c.want);
}

}  // namespace
}  // namespace halvorix::daemon
