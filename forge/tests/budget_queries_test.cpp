// The budget's questions of its own state: the 600-second recent rule at
// its edge, what each query keeps and in which order, and the spend rows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/budget_queries.hpp"

namespace halvorix::forge::budget_queries_test {

// The cutoff is inclusive: a call is kept while its time is at least now - 600. With now at
// 10,000, the call at 9,399 goes and the one at 9,400 stays.
TEST(BudgetQueries, TheJournalKeepsCallsFromSixHundredSecondsBackAndTalliesThemByPool) {
  const uint64_t now = 10'000;
  CallJournal journal;
  journal.push_back({"core", "a", "acme/web", now - 601});
  journal.push_back({"core", "a", "acme/web", now - 600});
  journal.push_back({"core", "a", "acme/api", now - 10});
  journal.push_back({"graphql", "a", "acme/web", now});
  journal.push_back({"core", "b", "acme/web", now});
  journal.expire(now);
  ASSERT_EQ(journal.size(), 4u);  // the one at 600 s stays, the one at 601 s goes
  EXPECT_EQ(journal.front().time, now - 600);
  ASSERT_TRUE(journal.tally_covers_all());
  const CallJournal::PoolTally* core = journal.tally("core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->calls, 3u);
  EXPECT_EQ(core->labels, (std::map<std::string, uint64_t, std::less<>>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(core->repos, (std::map<std::string, uint64_t, std::less<>>{{"acme/api", 1}, {"acme/web", 2}}));
  // The expired call was also a's, on acme/web; had expire left it in the tallies, acme/web would
  // stand at 2 here.
  EXPECT_EQ(core->label_repos.at("a"), (std::map<std::string, uint64_t, std::less<>>{{"acme/api", 1}, {"acme/web", 1}}));

  // A call older than the one before it: the tally no longer covers every
  // kept call, until the journal is empty again.
  journal.push_back({"core", "c", "acme/web", now - 300});
  EXPECT_FALSE(journal.tally_covers_all());
  // The cutoff moves to now + 1, so even the calls made at now leave, and it is the emptied
  // journal that lets the tally cover everything again.
  journal.expire(now + 601);
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(journal.tally_covers_all());
  // A pool with no kept call has no tally at all: callers get null, not a record of zeros.
  EXPECT_EQ(journal.tally("core"), nullptr);
  EXPECT_TRUE(recent_budget_call(now - 600, now));
  EXPECT_FALSE(recent_budget_call(now - 601, now));
}

TEST(BudgetQueries, KeysStampsSamplesRatiosAndSums) {
  const std::map<std::string, int> keyed{{"a\tx", 1}, {"a\ty", 2}, {"b", 3}};
  EXPECT_EQ(key_heads(keyed), (std::vector<std::string>{"a", "a", "b"}));

  const std::map<std::string, int> store{{"k1", 0}, {"k2", 0}, {"k3", 0}};
  // k2, the key named last, is left out, and k1, which has no stamp, comes with stamp 0.
  EXPECT_EQ(eviction_candidates(store, {{"k3", 50}}, "k2"),
            (std::vector<std::pair<uint64_t, std::string>>{{0, "k1"}, {50, "k3"}}));

  const std::deque<RecentSpend> spends{{"core", 1, 5}, {"graphql", 2, 7}, {"core", 3, 9}};
  const auto core = pool_samples(spends, "core");
  ASSERT_EQ(core.size(), 2u);
  EXPECT_EQ(core[0].calls, 5u);
  EXPECT_EQ(core[1].calls, 9u);

  const std::map<std::string, SlotCounts> counters{{"w1", {10, 0, 0, 0}}, {"w2", {10, 0, 0, 4}}};
  const std::map<std::string, int> entries{{"w1", 0}, {"w2", 0}, {"w3", 0}};
  // The ratio is the first count over the fourth: w2 gives 10 / 4 = 2.5. w1 has 0 as its fourth
  // and gives 10 rather than infinity; w3 has no counters and gives no ratio.
  EXPECT_EQ(window_ratios(entries, counters), (std::vector<double>{10.0, 2.5}));

  const PoolDemand demand{{1, {1, 2, 3, 4}}, {2, {5, 6, 7, 8}}, {3, {9, 9, 9, 9}}};
  EXPECT_EQ(reserve_sums(&demand, 3, 0), (std::vector<uint64_t>{0, 0}));  // window 3 is the limit: left out
  // The last argument is how many leading counts are summed in each window: with 2, window 1 gives
  // 1 + 2 = 3 and window 2 gives 5 + 6 = 11.
  EXPECT_EQ(reserve_sums(&demand, 3, 2), (std::vector<uint64_t>{3, 11}));
  EXPECT_EQ(reserve_sums(&demand, 9, 4), (std::vector<uint64_t>{10, 26, 36}));
  EXPECT_TRUE(reserve_sums(nullptr, 9, 4).empty());
  const PoolDemand huge{{1, {UINT64_MAX, 1, 0, 0}}};
  // The sum stops at the largest value; wrapping round would turn the greatest demand into 0.
  EXPECT_EQ(reserve_sums(&huge, 2, 2), (std::vector<uint64_t>{UINT64_MAX}));
}

TEST(BudgetQueries, SpendRowsKeepTheGivenOrderUpToTheLimit) {
  std::vector<Counts> counts(25);
  std::vector<std::string> names;
  // The names are complete before views of them are taken below, since a growing vector moves its
  // strings and would leave the views dangling.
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
  // Unlike spend_rows, this one sorts: most calls first, then by name, so a comes before b at 5
  // calls each.
  const nlohmann::json top = spend_top_rows(table);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0]["what"], "c");
  EXPECT_EQ(top[1]["what"], "a");
  EXPECT_EQ(top[2]["what"], "b");
  EXPECT_EQ(top[0].dump(),
            R"({"count":{"calls":9,"not_modified":0,"refused":0,"saved":0,"unchanged":0},"what":"c"})");
}

}  // namespace halvorix::forge::budget_queries_test
