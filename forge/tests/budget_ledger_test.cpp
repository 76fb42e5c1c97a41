/*
 * Checks what the budget remembers about calls: the keys it files them under, what it learns from
 * headers, its ETag cache, its ledgers and files, and the records that budgets share. Most tests
 * drive a budget directly or through admit_forge_call under a fake clock, then compare its
 * snapshots or files with exact values. Building a second budget on the same folder shows what
 * carries over. The last test runs many threads on the real clocks, and so compares totals instead
 * of single entries.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "forge/budget.hpp"
#include "forge/tests/budget_fakes.hpp"
#include "seam/durable.hpp"
#include "seam/why.hpp"

namespace halvorix::forge::budget_ledger_test {

using namespace budget_fakes;

// Binary mode keeps the bytes as written, since whole files are compared. A missing file reads as
// an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BudgetKeys, HourKeySharedKeyAndGraphqlCost) {
  EXPECT_EQ(budget_hour_key(0), "1970-01-01T00");
  EXPECT_EQ(budget_hour_key(1'772'355'600), "2026-03-01T09");
  // Trailing slashes are dropped and the last part of the path must be exactly graphql, so a repo
  // named graphql-tools stays in core.
  EXPECT_EQ(pool_of_url("https://x/api/graphql//"), "graphql");
  EXPECT_EQ(pool_of_url("https://x/api/v3/repos/o/graphql-tools"), "core");

  // SHA-256 of "https://api.github.com tok", first 8 bytes.
  EXPECT_EQ(shared_pools_key("https://api.github.com//", "tok"), shared_pools_key("https://api.github.com", "tok"));
  EXPECT_EQ(shared_pools_key("https://api.github.com", "tok"), "5a06ea71bcb19f8a");
  EXPECT_NE(shared_pools_key("https://api.github.com", "tok"), shared_pools_key("https://api.github.com", "other"));

  struct Case {
    const char* body;
    uint64_t cost;
  };
  // Only the compact spelling with cost first in rateLimit gives a number. A missing field, a
  // space after the colon, a cost of 0, a non-digit or a number too large falls back to 1, so such
  // a call still counts.
  const Case cases[] = {
      {R"({"data":{"rateLimit":{"cost":7,"remaining":4000}}})", 7},
      {R"({"data":{}})", 1},
      {R"({"rateLimit":{"cost":0}})", 1},
      {R"({"rateLimit":{"cost":x}})", 1},
      {R"({"rateLimit": {"cost":9}})", 1},
      {R"({"rateLimit":{"cost":99999999999999999999999}})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(graphql_call_cost(c.body), c.cost) << c.body;
}

TEST(BudgetLearning, OthersAreTheCallsTheForgeCountedBeyondOurHarvest) {
  FakeClock clock;
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  const uint64_t reset = clock.now() + 1800;
  const auto rs = std::to_string(reset);
  b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "4000"}, {"x-ratelimit-reset", rs}}));
  // Our own spend is taken off the drop seen between two answers: 4000 - 3990 = 10, less 4, leaves
  // 6 calls by others in 30 s. The zero spend changes nothing.
  b->note_spend("core", 4);
  b->note_spend("core", 0);
  clock.advance(30);
  b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "3990"}, {"x-ratelimit-reset", rs}}));
  b->with_pool("core", [&](PoolRecord& rec) {
    // ASSERT_ returns from the lambda only, so after a failure here the test itself goes on.
    ASSERT_EQ(rec.others.size(), 1u);
    EXPECT_EQ(rec.others[0].calls, 6u);
    EXPECT_EQ(rec.others[0].elapsed, 30u);
    EXPECT_EQ(rec.remaining, 3990u);
  });
  // A new reset only replaces the last observation.
  clock.advance(30);
  // Across a reset the count rises, here from 3990 to 4999, so the difference says nothing about
  // others and their list keeps its one entry.
  b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "4999"}, {"x-ratelimit-reset", std::to_string(reset + 3600)}}));
  b->with_pool("core", [&](PoolRecord& rec) {
    EXPECT_EQ(rec.others.size(), 1u);
    ASSERT_TRUE(rec.last);
    EXPECT_EQ(rec.last->remaining, 4999u);
  });
}

TEST(BudgetLearning, HeadersThatCountAndThoseThatDoNot) {
  FakeClock clock;
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  const auto reset = clock.now() + 100;
  // Spaces around the number and a leading plus are accepted. "abc" is not, so the limit keeps its
  // starting 5000 and stays marked as not known.
  b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", " +42 "},
                                            {"x-ratelimit-limit", "abc"},
                                            {"x-ratelimit-reset", std::to_string(reset)},
                                            {"x-ratelimit-resource", "search"}}));
  // The resource header decides the pool, over the name passed in.
  b->with_pool("search", [&](PoolRecord& rec) {
    EXPECT_EQ(rec.remaining, 42u);
    EXPECT_TRUE(rec.remaining_known);
    EXPECT_EQ(rec.limit, 5000u);
    EXPECT_FALSE(rec.limit_known);
    EXPECT_EQ(rec.reset, reset);
  });
  // 99999999999 does not fit in 32 bits, and a limit of 0 would give no fraction, so both are
  // ignored and the pool still counts as full.
  b->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "99999999999"}, {"x-ratelimit-limit", "0"}}));
  EXPECT_EQ(b->learned_limit("core"), (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(b->left_fraction("core"), 1.0);
  EXPECT_EQ(b->with_pool("core", [](PoolRecord& rec) { return rec.remaining; }), 5000u);

  // The pool refills once its reset has passed, before any new answer.
  clock.advance(100);
  EXPECT_EQ(b->left_fraction("search"), 1.0);
  b->with_pool("search", [](PoolRecord& rec) { EXPECT_FALSE(rec.reset); });
}

TEST(BudgetEtags, NotModifiedIsServedFromTheCacheAndCountedApart) {
  FakeClock clock;
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  b->join_shared_pools(fresh_key());
  ScriptedTransport t;
  // A first fetch, then a 304, then a 200 that brings the same ETag and body again.
  t.script = {answer(200, {{"etag", "\"v1\""}}, "[1]"), answer(304, {{"etag", "\"v1\""}}, ""),
              answer(200, {{"etag", "\"v1\""}}, "[1]")};
  ASSERT_TRUE(admit_forge_call(*b, t, WorkClass::critical, "changes.list", get(core_url)));
  auto second = admit_forge_call(*b, t, WorkClass::critical, "changes.list", get(core_url));
  ASSERT_TRUE(second);
  // The 304 is turned into the cached 200, body included, so callers need no cache of their own.
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "[1]");
  EXPECT_EQ(t.sent[1].headers.at("If-None-Match"), "\"v1\"");
  ASSERT_TRUE(admit_forge_call(*b, t, WorkClass::critical, "changes.list", get(core_url)));

  const auto ledger = b->ledger_snapshot();
  ASSERT_EQ(ledger.size(), 1u);
  const Counts& c = ledger.begin()->second;
  EXPECT_EQ(ledger.begin()->first, budget_hour_key(clock.now()) + " core");
  // Two calls, the first and the third; one not_modified, the second; and one unchanged, the
  // third, which cost a call but brought nothing new.
  EXPECT_EQ(c, (Counts{2, 1, 0, 1, 0}));
  // The 304 added nothing to the journal or to demand.
  auto sp = b->shared();
  EXPECT_EQ(sp->journal.size(), 2u);
  EXPECT_EQ(sp->demand["core"][clock.now() / 600][0], 2u);

  // A 304 without a cached entry reaches the caller as it came; POSTs never
  // carry an ETag.
  ScriptedTransport t2;
  t2.script = {answer(304, {}, "")};
  auto bare = admit_forge_call(*b, t2, WorkClass::critical, "x", get("https://forge.test/other"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 304);
  // core_url has a cached ETag from above, so it is the method that keeps the header off.
  TransportRequest post{"POST", core_url, "{}", {}};
  ASSERT_TRUE(admit_forge_call(*b, t2, WorkClass::critical, "x", post));
  EXPECT_FALSE(t2.sent.back().headers.contains("If-None-Match"));
}

TEST(BudgetEtags, TheLeastRecentlyUsedOtherEntryIsEvicted) {
  FakeClock clock;
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  auto url = [](int i) { return fmt::format("https://forge.test/r/{:05}", i); };
  // Fills the cache to its cap of 2000, so that the next new URL pushes one out.
  for (int i = 0; i < 2000; ++i) b->store_etag(url(i), answer(200, {{"etag", "e"}}, "b"));
  b->touch_etag(url(0));  // 0 is now the most recent; 1 the least
  b->store_etag(url(2000), answer(200, {{"etag", "e"}}, "b"));
  EXPECT_EQ(b->etag_count(), 2000u);
  auto present = [&](int i) {
    // A request of its own for each look, as etag_for_request writes If-None-Match into the one it
    // is given.
    auto r = get(url(i));
    return b->etag_for_request(r).has_value();
  };
  EXPECT_TRUE(present(0));
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(2));
  EXPECT_TRUE(present(2000));
  // Replacing a cached URL evicts nothing.
  b->store_etag(url(5), answer(200, {{"etag", "f"}}, "c"));
  EXPECT_EQ(b->etag_count(), 2000u);
  EXPECT_TRUE(present(2));
}

TEST(BudgetLedgers, BoundedByHoursAndEntries) {
  FakeClock clock;
  clock.set(1'700'000'000 / 3600 * 3600);
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  const std::string first_hour = budget_hour_key(clock.now());
  for (int h = 0; h < 48; ++h) {
    b->count_refused(tag("core", "a"));
    b->count_refused(tag("core", "b"));
    // The last turn does not advance, so the checks below still run in the 48th hour.
    if (h < 47) clock.advance(3600);
  }
  auto hours_in = [&] {
    std::set<std::string> hours;
    // Spend keys are separated by tabs, with the hour first.
    for (const auto& [k, _] : b->spend_snapshot()) hours.insert(k.substr(0, k.find('\t')));
    return hours;
  };
  EXPECT_EQ(hours_in().size(), 48u);
  EXPECT_EQ(b->spend_snapshot().size(), 96u);
  clock.advance(3600);
  b->count_refused(tag("core", "a"));
  EXPECT_EQ(hours_in().size(), 48u);
  EXPECT_FALSE(hours_in().contains(first_hour));
  // The 49th hour dropped the oldest with both its entries and added one: 96 - 2 + 1 = 95.
  EXPECT_EQ(b->spend_snapshot().size(), 95u);

  // Two pools an hour: the hourly ledger keeps the 96 newest entries.
  for (int h = 0; h < 60; ++h) {
    // graphql is counted before the step and core after it, so the last hour holds core alone.
    b->count_refused(tag("graphql", "a"));
    clock.advance(3600);
    b->count_refused(tag("core", "a"));
  }
  const auto ledger = b->ledger_snapshot();
  EXPECT_EQ(ledger.size(), 96u);
  EXPECT_EQ(ledger.rbegin()->first, budget_hour_key(clock.now()) + " core");
  // The last hour has 1 entry and the 47 before it 2 each, which makes 95, so one more fits from
  // 48 hours back. Keys sort by hour and then pool, so that hour's core went first and its graphql
  // stayed.
  EXPECT_EQ(ledger.begin()->first, budget_hour_key(clock.now() - 48 * 3600) + " graphql");
}

TEST(BudgetFiles, WrittenWholeAndReadBack) {
  TempDir dir;
  FakeClock clock;
  {
    // The inner scope ends this budget before the files are read, so the checks see just what it
    // left on disk.
    auto b = new_forge_budget(5000, dir.path, clock.clock());
    ScriptedTransport t;
    t.script = {answer(200, {{"etag", "W/\"7\""}}, "{\"n\":1}")};
    // The third value, 7, becomes the last field of the call's spend key.
    auto guard = seam::push_why("pass", "o/r", "7");
    ASSERT_TRUE(admit_forge_call(*b, t, WorkClass::routine, "change.read", get(core_url)));
    // Demand slots in numeric order, not text order.
    b->shared()->demand["core"][999] = {1, 2, 3, 4};
    b->shared()->demand["core"][10000] = {0, 0, 0, 1};
    b->count_refused(tag("core", "change.read"));
    b->flush_budget();
  }
  const std::string hour = budget_hour_key(clock.now());
  const uint64_t slot = clock.now() / 600;
  EXPECT_EQ(read_file(dir.path / "ledger.json"),
            fmt::format(R"({{"{} core":{{"calls":1,"not_modified":0,"refused":1,"unchanged":0,"saved":0}}}})", hour));
  // The refusal and the call get separate entries: tag() leaves the last field empty, while the
  // call took 7 from the pushed why. The empty one sorts first.
  EXPECT_EQ(read_file(dir.path / "spend.json"),
            fmt::format(R"({{"{}\tcore\tchange.read\tpass\to/r\t":{{"calls":0,"not_modified":0,"refused":1,)"
                        R"("unchanged":0,"saved":0}},"{}\tcore\tchange.read\tpass\to/r\t7":{{"calls":1,)"
                        R"("not_modified":0,"refused":0,"unchanged":0,"saved":0}}}})",
                        hour, hour));
  EXPECT_EQ(read_file(dir.path / "etags.json"), fmt::format(R"({{"{}":["W/\"7\"","{{\"n\":1}}"]}})", core_url));
  // As text, 10000 would come before 999. The routine call is the 1 in the second counter of the
  // current slot; the refusal added no demand.
  EXPECT_EQ(read_file(dir.path / "demand.json"),
            fmt::format(R"({{"core":{{"999":[1,2,3,4],"10000":[0,0,0,1],"{}":[0,1,0,0]}}}})", slot));
  // No file with a leading dot may be left over once the writes are done.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  EXPECT_EQ(std::filesystem::status(dir.path / "ledger.json").permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  // Read back: the ledgers, the ETags and the demand carry over.
  auto again = new_forge_budget(5000, dir.path, clock.clock());
  EXPECT_EQ(again->ledger_snapshot().begin()->second, (Counts{1, 0, 1, 0, 0}));
  EXPECT_EQ(again->spend_snapshot().size(), 2u);
  auto r = get(core_url);
  // The stored ETag goes out with the first request of the new budget, so a restart does not lose
  // the gain of a 304.
  ASSERT_TRUE(again->etag_for_request(r));
  EXPECT_EQ(r.headers.at("If-None-Match"), "W/\"7\"");
  EXPECT_EQ(again->shared()->demand["core"][10000], (SlotCounts{0, 0, 0, 1}));
}

TEST(BudgetFiles, BrokenFilesAreIgnoredAndSavesAreSpaced) {
  TempDir dir;
  // Each file stands on its own: broken JSON and an ETag entry without a body are dropped, while
  // the good demand file still loads.
  ASSERT_TRUE(seam::write_file_atomic(dir.path / "ledger.json", "{not json"));
  ASSERT_TRUE(seam::write_file_atomic(dir.path / "etags.json", R"({"u":["only one"]})"));
  ASSERT_TRUE(seam::write_file_atomic(dir.path / "demand.json", R"({"core":{"5":[1,2,3,4]}})"));
  FakeClock clock;
  auto b = new_forge_budget(5000, dir.path, clock.clock());
  EXPECT_TRUE(b->ledger_snapshot().empty());
  EXPECT_EQ(b->etag_count(), 0u);
  EXPECT_EQ(b->shared()->demand["core"][5], (SlotCounts{1, 2, 3, 4}));

  b->count_refused(tag("core", "a"));  // first save: written at once
  const std::string first = read_file(dir.path / "ledger.json");
  EXPECT_NE(first.find("\"refused\":1"), std::string::npos);
  clock.advance(5);
  b->count_refused(tag("core", "a"));  // within 10 s: not written
  EXPECT_EQ(read_file(dir.path / "ledger.json"), first);
  // This write at 5 s restarts the spacing, so the next unforced one is due at 15 s, and exactly
  // 10 s is enough.
  b->save_budget(true);  // forced while dirty: written
  EXPECT_NE(read_file(dir.path / "ledger.json").find("\"refused\":2"), std::string::npos);
  // With the file gone, any write would show by bringing it back.
  std::filesystem::remove(dir.path / "ledger.json");
  b->save_budget(true);  // forced while clean: nothing
  EXPECT_FALSE(std::filesystem::exists(dir.path / "ledger.json"));
  clock.advance(10);
  b->count_refused(tag("core", "a"));  // 10 s after the last save: written
  EXPECT_TRUE(std::filesystem::exists(dir.path / "ledger.json"));
}

TEST(BudgetSharing, JoiningMergesDemandAndCountsInstances) {
  FakeClock clock;
  const std::string key = fresh_key();
  auto a = new_forge_budget(5000, std::nullopt, clock.clock());
  auto b = new_forge_budget(5000, std::nullopt, clock.clock());
  // Counts that differ for the same slot, set before joining, show how the two records merge.
  a->shared()->demand["core"][7] = {5, 1, 0, 0};
  b->shared()->demand["core"][7] = {2, 9, 0, 0};
  b->shared()->demand["graphql"][8] = {1, 1, 1, 1};
  a->join_shared_pools(key);
  // A budget alone under its key does not count as sharing; the second join changes the answer for
  // the first one too.
  EXPECT_FALSE(a->is_shared());
  b->join_shared_pools(key);
  EXPECT_TRUE(a->is_shared());
  EXPECT_EQ(a->shared(), b->shared());
  // Merging takes the larger count for each class, max(5, 2) and max(1, 9), not the sums 7 and 10.
  EXPECT_EQ(a->shared()->demand["core"][7], (SlotCounts{5, 9, 0, 0}));
  // A slot that one side alone knows is taken over as it is.
  EXPECT_EQ(a->shared()->demand["graphql"][8], (SlotCounts{1, 1, 1, 1}));
  // What one learns the other sees.
  a->learn_from_answer("core", answer(200, {{"x-ratelimit-remaining", "10"}, {"x-ratelimit-limit", "100"}}));
  // b was taught nothing itself; the 10 of 100 reaches it through the joined record.
  EXPECT_DOUBLE_EQ(b->left_fraction("core"), 0.1);
}

}  // namespace halvorix::forge::budget_ledger_test

namespace halvorix::forge::budget_ledger_test {

// Answers every request at once; safe for many threads.
class CountingTransport final : public Transport {
 public:
  // Atomic because the threads of the test share one transport.
  std::atomic<uint64_t> sends{0};
  Result<TransportAnswer> send(const TransportRequest&) override {
    ++sends;
    // With 4000 of 5000 left no critical call is held, and without an ETag no repeat can end in a
    // 304, so each send counts as a call.
    return TransportAnswer{200, {{"x-ratelimit-remaining", "4000"}, {"x-ratelimit-limit", "5000"}}, "{}"};
  }
  Result<TransferAnswer> transfer(const TransportRequest&, std::optional<std::string_view>) override {
    return fail("no transfers here");
  }
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
};

TEST(BudgetThreads, EveryCallIsCountedOnce) {
  // Declared before the budget, so the folder outlives it.
  TempDir dir;
  auto b = new_forge_budget(5000, dir.path);  // the real clocks: saves are spaced
  b->join_shared_pools(fresh_key());
  CountingTransport t;
  constexpr int threads = 8, each = 150;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      // A why belongs to its thread, so each pushes its own. With only two repos, two endpoints
      // and seven URLs the threads keep meeting on the same entries.
      auto guard = seam::push_why("pass", fmt::format("o/r{}", i % 2), "");
      for (int n = 0; n < each; ++n) {
        auto r = admit_forge_call(*b, t, WorkClass::critical, i % 2 ? "status.write" : "changes.list",
                                  get(fmt::format("https://forge.test/api/v3/r/{}", n % 7)));
        // A failure ends this thread's loop only; the send count below then falls short of 8 * 150
        // = 1200.
        ASSERT_TRUE(r);
      }
    });
  for (auto& th : pool) th.join();
  ASSERT_EQ(t.sends.load(), uint64_t{threads * each});
  Counts ledger, spend;
  // Summed over the entries, as a run on the real clock can cross into a new hour.
  for (const auto& [_, c] : b->ledger_snapshot()) ledger += c;
  for (const auto& [_, c] : b->spend_snapshot()) spend += c;
  EXPECT_EQ(ledger.calls, uint64_t{threads * each});
  EXPECT_EQ(spend, ledger);
  // Holds as long as the whole run takes less than ten minutes.
  EXPECT_EQ(b->pool_view("core").last_10m, uint64_t{threads * each});
  // Spaced saves can leave the files behind the counts in memory; the flush brings them level
  // before the second budget reads them.
  b->flush_budget();
  auto again = new_forge_budget(5000, dir.path);
  Counts read_back;
  for (const auto& [_, c] : again->ledger_snapshot()) read_back += c;
  EXPECT_EQ(read_back, ledger);
}

}  // namespace halvorix::forge::budget_ledger_test
