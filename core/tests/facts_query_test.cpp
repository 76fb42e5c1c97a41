/*
 * Runs the fact log's query, import and summary functions against a store in a temporary
 * directory. Each test appends facts with chosen ids and small times in seconds, so the day a fact
 * lands in can be worked out by hand, and then compares ids, counts or dumped JSON. A day file
 * that is not gzip stands in for an unreadable day, to show which spans touch it and how the
 * failure comes back.
 */
#include "core/facts_query.hpp"

#include <gtest/gtest.h>

#include "core/facts_log.hpp"
#include "core/gzip.hpp"
#include "core/tests/dir_store.hpp"

namespace halvorix::core::facts_query_test {

using test_support::TempDir;
using test_support::tenant_store;

// Midnight at the start of 1970-01-05, the day the tests make unreadable. `to` is exclusive, so a
// span ending here covers four days and does not open that file.
constexpr uint64_t kEnd = 4 * 86'400;

// Replaces the id from new_fact with a chosen one, so a test can store one id twice and list facts
// by name.
Fact fact(std::string id, uint64_t at, std::string kind = "push") {
  Fact f = new_fact(kind, at);
  f.id = std::move(id);
  return f;
}

std::vector<std::string> ids(const Result<std::vector<Fact>>& facts) {
  // The error text is built only when the check fails, since the macro evaluates the streamed part
  // in its failing branch.
  EXPECT_TRUE(facts) << facts.error().to_string();
  std::vector<std::string> out;
  if (facts)
    for (const auto& f : *facts) out.push_back(f.id);
  return out;
}

TEST(QueryFacts, SpanKindsLimitAndKnownDay) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  Fact late_known = fact("known", 100);
  late_known.known_at = 90'000;  // stored under 1970-01-01 and 1970-01-02
  Fact once = fact("dup", 5, "signature");
  // Appended after its twin but two seconds earlier, so keeping the first one written and keeping
  // the earliest by `at` give different answers.
  Fact again = fact("dup", 3, "signature");
  ASSERT_TRUE(append_facts(store, {fact("a", 1), once, again, late_known, fact("b", 86'400, "signature"),
                                   fact("c", 2 * 86'400 + 7, "fix_feedback")}));
  // A day whose file cannot be read lies outside every span below but the last.
  ASSERT_TRUE(seam::store_write(store, facts_compacted_key("1970-01-05"), "not gzip"));

  struct Case {
    const char* what;
    void (*set)(FactQuery&);
    std::vector<std::string> want;
  };
  // By known time, `known` enters the span through 90000, yet it comes before `b` at 86400 because
  // the answer stays ordered by `at`, here 100.
  const Case cases[] = {
      {"`to` 86400 reads no later day", [](FactQuery& q) { q.to = 86'400; }, {"a", "dup", "known"}},
      {"`from` by `at` misses the late known copy",
       [](FactQuery& q) { q.from = 86'400, q.to = kEnd; }, {"b", "c"}},
      {"by known time it is found",
       [](FactQuery& q) { q.from = 86'400, q.to = kEnd, q.by_known = true; }, {"known", "b", "c"}},
      {"kinds", [](FactQuery& q) { q.to = kEnd, q.kinds = {"signature", "fix_feedback"}; }, {"dup", "b", "c"}},
      {"limit keeps the first", [](FactQuery& q) { q.to = kEnd, q.limit = 2; }, {"a", "dup"}},
      {"newest keeps the last, ascending",
       [](FactQuery& q) { q.to = kEnd, q.limit = 2, q.newest = true; }, {"b", "c"}},
      {"repo, change and source must equal", [](FactQuery& q) { q.to = kEnd, q.source = "backfill"; }, {}},
  };
  for (const Case& c : cases) {
    FactQuery q;
    c.set(q);
    EXPECT_EQ(ids(query_facts(store, q)), c.want) << c.what;
  }

  // One id stored twice is answered once, the earlier of the two.
  FactQuery first_day;
  first_day.to = 86'400;
  first_day.kinds = {"signature"};
  auto sigs = query_facts(store, first_day);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].at, 3u);

  // A day that cannot be read ends an open query with its failure.
  auto open = query_facts(store, {});
  // Four readable days precede the broken one, but no partial answer is given: the whole query
  // fails.
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().to_string().find("facts/1970-01-05.ndjson.gz"), std::string::npos)
      << open.error().to_string();
}

TEST(AppendNewFacts, SkipsWhatIsStoredAndAnImportRunTwice) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  Fact late = fact("late", 100);
  late.known_at = 90'000;
  const std::vector<Fact> batch = {fact("a", 1), fact("b", 86'400), late, fact("a", 2)};
  auto first = append_new_facts(store, batch);
  ASSERT_TRUE(first) << first.error().to_string();
  // Appended are `a` at 1, `b` and `late`; the second `a` is skipped because its id already occurs
  // in this batch, though its time differs.
  EXPECT_EQ(*first, (NewFacts{3, 1}));
  auto second = append_new_facts(store, batch);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (NewFacts{0, 4}));
  EXPECT_EQ(ids(query_facts(store, {})), (std::vector<std::string>{"a", "late", "b"}));
  // The late fact went to its known day too, written there unchecked.
  auto day2 = read_facts_day(store, "1970-01-02");
  ASSERT_TRUE(day2);
  // These are `b` and the second copy of `late`; the repeated import added no third.
  EXPECT_EQ(day2->facts.size(), 2u);

  // A day that cannot be read stops the import before anything is appended.
  ASSERT_TRUE(seam::store_write(store, facts_compacted_key("1970-01-05"), "not gzip"));
  // `c` belongs to the readable first day and leads the batch, so its absence from the query below
  // shows that the days are checked before the first write.
  auto refused = append_new_facts(store, {fact("c", 3), fact("d", 4 * 86'400)});
  ASSERT_FALSE(refused);
  FactQuery first_day;
  first_day.to = 86'400;
  EXPECT_EQ(ids(query_facts(store, first_day)), (std::vector<std::string>{"a", "late"}));
}

TEST(FactsSummary, CountsByKindAndSource) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  auto empty = facts_summary(store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"by_kind_source":[],"facts":0,"first":null,"last":null})");
  Fact backfilled = fact("x", 50, "push");
  backfilled.source = "backfill";
  // Five facts are passed but `b` counts once, which gives 4, with `b` and `c` as the two live
  // pushes.
  ASSERT_TRUE(append_facts(store, {fact("a", 7, "verdict"), fact("b", 9, "push"), backfilled, fact("b", 9, "push"),
                                   fact("c", 86'400 + 1, "push")}));
  auto sum = facts_summary(store);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->dump(),
            R"({"by_kind_source":[{"kind":"push","n":1,"source":"backfill"},{"kind":"push","n":2,"source":"live"},)"
            R"({"kind":"verdict","n":1,"source":"live"}],"facts":4,"first":7,"last":86401})");
}

}  // namespace halvorix::core::facts_query_test
