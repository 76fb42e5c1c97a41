// The budget's questions of its own state: the 600-second recent rule at
// its edge, what each query keeps and in which order, and the spend rows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/budget_queries.hpp"

namespace halvorix::forge::budget_queries_test {

TEST(BudgetQueries, RecentCallsCountFromSixHundredSecondsBackAndMatchEveryText) {
  const uint64_t now = 10'000;
  std::deque<RecentCall> log{{"core", "a", "acme/web", now - 601}, {"core", "a", "acme/web", now - 600},
                             {"core", "a", "acme/api", now - 10},  {"graphql", "a", "acme/web", now},
                             {"core", "b", "acme/web", now}};
  EXPECT_EQ(recent_for_pool(log, "core", now), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(recent_for_pool_and(log, "core", "a", now), (std::vector<std::string>{"acme/web", "acme/api"}));
  EXPECT_EQ(recent_call_count(log, "core", "a", "acme/web", now), 1u);  // the one at 600 s, not the one at 601 s
  EXPECT_EQ(recent_call_count(log, "core", "a", "acme/other", now), 0u);
  EXPECT_EQ(recent_call_count({}, "core", "a", "acme/web", now), 0u);
}

TEST(BudgetQueries, KeysStampsSamplesRatiosAndSums) {
  const std::map<std::string, int> keyed{{"a\tx", 1}, {"a\ty", 2}, {"b", 3}};
  EXPECT_EQ(key_heads(keyed), (std::vector<std::string>{"a", "a", "b"}));

  const std::map<std::string, int> store{{"k1", 0}, {"k2", 0}, {"k3", 0}};
  EXPECT_EQ(eviction_candidates(store, {{"k3", 50}}, "k2"),
            (std::vector<std::pair<uint64_t, std::string>>{{0, "k1"}, {50, "k3"}}));

  const std::deque<RecentSpend> spends{{"core", 1, 5}, {"graphql", 2, 7}, {"core", 3, 9}};
  const auto core = pool_samples(spends, "core");
  ASSERT_EQ(core.size(), 2u);
  EXPECT_EQ(core[0].calls, 5u);
  EXPECT_EQ(core[1].calls, 9u);

  const std::map<std::string, SlotCounts> counters{{"w1", {10, 0, 0, 0}}, {"w2", {10, 0, 0, 4}}};
  const std::map<std::string, int> entries{{"w1", 0}, {"w2", 0}, {"w3", 0}};
  EXPECT_EQ(window_ratios(entries, counters), (std::vector<double>{10.0, 2.5}));

  const PoolDemand demand{{1, {1, 2, 3, 4}}, {2, {5, 6, 7, 8}}, {3, {9, 9, 9, 9}}};
  EXPECT_EQ(reserve_sums(&demand, 3, 0), (std::vector<uint64_t>{0, 0}));  // window 3 is the limit: left out
  EXPECT_EQ(reserve_sums(&demand, 3, 2), (std::vector<uint64_t>{3, 11}));
  EXPECT_EQ(reserve_sums(&demand, 9, 4), (std::vector<uint64_t>{10, 26, 36}));
  EXPECT_TRUE(reserve_sums(nullptr, 9, 4).empty());
  const PoolDemand huge{{1, {UINT64_MAX, 1, 0, 0}}};
  EXPECT_EQ(reserve_sums(&huge, 2, 2), (std::vector<uint64_t>{UINT64_MAX}));
}

TEST(BudgetQueries, SpendRowsKeepTheGivenOrderUpToTheLimit) {
  std::vector<Counts> counts(25);
  std::vector<std::string> names;
  for (size_t i = 0; i < 25; ++i) names.push_back("e" + std::to_string(i));
  std::vector<std::pair<std::string_view, const Counts*>> pairs;
  for (size_t i = 0; i < 25; ++i) {
    counts[i].calls = i;
    pairs.emplace_back(names[i], &counts[i]);
  }
  const nlohmann::json rows = spend_rows(pairs, 20);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[19]["what"], "e19");
  EXPECT_EQ(rows[19]["count"]["calls"], 19);
  EXPECT_TRUE(spend_rows({}, 20).empty());
  EXPECT_TRUE(spend_rows(pairs, 0).empty());

  std::map<std::string, Counts> table;
  table["b"].calls = 5;
  table["a"].calls = 5;
  table["c"].calls = 9;
  const nlohmann::json top = spend_top_rows(table);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0]["what"], "c");
  EXPECT_EQ(top[1]["what"], "a");
  EXPECT_EQ(top[2]["what"], "b");
  EXPECT_EQ(top[0].dump(),
            R"({"count":{"calls":9,"not_modified":0,"refused":0,"saved":0,"unchanged":0},"what":"c"})");
}

}  // namespace halvorix::forge::budget_queries_test
