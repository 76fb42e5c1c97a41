/*
 * Books the usage of a landed batch into the fixture's tenant store and reads the records back.
 * The verdict of the landed commit has to be in the store first, since the judging time and the
 * start of the records come from it. One test follows four cars through to their records, the
 * other puts an unreadable verdict in place and expects a failure that leaves no record.
 */
#include "daemon/service/train/landed_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::plain_service_test {

namespace {

// The config "tk" equals the batch's train_key; repo, commit and config together lead to the
// verdict file, so a differing value would leave the batch without its verdict.
core::MoveVerdict prefix_verdict(const std::string& commit, uint64_t at, uint64_t secs) {
  core::MoveVerdict v;
  v.repo = "acme/app";
  v.from = "train";
  v.to = "main";
  v.head = commit;
  v.commit = commit;
  v.config = "tk";
  v.green = true;
  v.at = at;
  v.secs = secs;
  return v;
}

// Three prefixes but four cars: the fourth has no prefix commit, which stands for a change the tip
// already held.
LandedBatch batch_of_three() {
  LandedBatch b;
  b.repo = "acme/app";
  b.to = "main";
  b.train_key = "tk";
  b.engine = "0.4.1";
  b.landed_commit = "p3";
  b.prefixes = 3;
  b.cars = {{1, "a", "ha", 61.0, "p1"}, {2, "b", "hb", 120.0, "p2"}, {3, "c", "hc", 30.0, "p3"},
            {4, "d", "hd", 10.0, std::nullopt}};
  return b;
}

}  // namespace

// The p3 verdict was given at now - 100 after 300 seconds, so judging began at now - 400; the
// start times below are counted from that.
TEST_F(PlainServiceTest, ALandedBatchBooksOneRecordPerCar) {
  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(book_move_verdict(ts(), prefix_verdict("p3", now - 100, 300)).has_value());
  // Car b's own prefix was judged earlier.
  ASSERT_TRUE(book_move_verdict(ts(), prefix_verdict("p2", now - 1000, 50)).has_value());
  auto queued = [&](std::string_view head) -> std::optional<uint64_t> {
    if (head == "ha") return now - 1000;
    return std::nullopt;
  };
  ASSERT_TRUE(book_landed_usage(ts(), batch_of_three(), queued, now).has_value());
  // The first day is taken from before the earliest queue time, so a run shortly after midnight
  // still covers the day before.
  auto records = core::read_usage_records(ts(), core::format_day(now - 2000), core::format_day(now));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);
  struct Want {
    std::string move;
    uint64_t saved;
    bool speculative;
  };
  // Saved time is rounded up to whole minutes, so 10 seconds count as 1. Car b's 120 seconds would
  // give 2, but a prefix judged on its own saves nothing.
  const std::vector<Want> wants = {
      {"a→main", 2, true},    // 61 seconds count 2 minutes
      {"b→main", 0, false},   // its own prefix has a verdict
      {"c→main", 0, false},   // the last landed prefix
      {"d→main", 1, true},    // already in the tip
  };
  // Looked up by move, so the order in which the records come back does not matter.
  std::map<std::string, core::Record> by_move;
  for (const core::Record& r : *records) by_move[r.move] = r;
  for (const Want& w : wants) {
    const core::Record& r = by_move.at(w.move);
    EXPECT_EQ(r.saved_minutes, w.saved) << w.move;
    EXPECT_EQ(r.minutes, 0u);
    EXPECT_EQ(r.ended, now);
    EXPECT_EQ(r.engine, "0.4.1");
    ASSERT_TRUE(r.agent) << w.move;
    EXPECT_EQ((*r.agent)["speculative"], w.speculative) << w.move;
    EXPECT_EQ((*r.agent)["landed_with"], nlohmann::json({1, 2, 3, 4}));
    EXPECT_EQ((*r.agent)["prefix"], 3);
    EXPECT_EQ((*r.agent)["judging_secs"], 300);
    ASSERT_TRUE(r.life);
    EXPECT_EQ(r.life->detail, "train");
    EXPECT_EQ(r.life->undecided, "train");
  }
  // Queued before the judgement started: the seconds in between; without a
  // queue time the record starts with the judgement.
  EXPECT_EQ(by_move.at("a→main").started, now - 1000);
  // From now - 1000 in the queue to now - 400 at the start of judging makes 600 seconds.
  EXPECT_EQ((*by_move.at("a→main").agent)["queued_secs"], 600);
  EXPECT_EQ(by_move.at("c→main").started, now - 400);
  EXPECT_EQ((*by_move.at("c→main").agent)["queued_secs"], 0);
}

TEST_F(PlainServiceTest, ALandedBatchWhoseVerdictDoesNotReadBooksNothing) {
  // This is the path at which the batch's landed commit and train key look for their verdict, so
  // the booking meets a file that does not parse, not an absent one.
  write_key(verdict_file_path("acme/app", "p3", "tk"), "not a verdict");
  const uint64_t now = core::now_unix_secs();
  EXPECT_FALSE(book_landed_usage(ts(), batch_of_three(), {}, now).has_value());
  auto records = core::read_usage_records(ts(), core::format_day(now - 86400), core::format_day(now));
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

}  // namespace halvorix::daemon::plain_service_test
