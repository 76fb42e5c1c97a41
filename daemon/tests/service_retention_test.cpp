// The daily retention of a tenant's small records and the queue-depth
// samples of the pass.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "base/json_read.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/service/upkeep/retention.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_retention_test {

using service_test::ServiceTest;

// Checks what the daily upkeep deletes from a tenant's store and what it must leave. Most tests
// write raw bytes under the keys the daemon uses, run one prune or sweep, and compare the returned
// count and the surviving keys. The last two drive whole steps of a started service and move its
// recorded sample times back instead of waiting. The cutoff is in Unix seconds and is inclusive on
// the keeping side: a record dated exactly at it stays, one a second older goes.
constexpr uint64_t kCut = 1700000000;

class RetentionTest : public ServiceTest {
 protected:
  // A failed assertion here leaves only this helper; the calling test is marked failed but runs
  // on.
  void put(const std::string& key, const std::string& bytes) { ASSERT_TRUE(seam::store_write(ts(), key, bytes)); }
  bool has(const std::string& key) { return seam::store_read(ts(), key).value().has_value(); }
  // The placeholder lets a missing key show up as a plain text mismatch.
  std::string text(const std::string& key) { return seam::store_read(ts(), key).value().value_or("<none>"); }
};

TEST_F(RetentionTest, EventMarksGoWhenOldOrUnreadable) {
  struct Case {
    std::string key, bytes;
    bool stays;
  };
  // Text marks may have surrounding whitespace and a plus sign but need digits and nothing else.
  // In JSON marks, "at" must be a non-negative whole number: -1, a fraction and a quoted number
  // all count as unreadable.
  const std::vector<Case> cases{
      {"seen/acme__web/a.txt", " +1700000000\n", true},
      {"seen/acme__web/b.txt", "1699999999", false},
      {"seen/acme__web/c.txt", "-5", false},
      {"seen/acme__web/d.txt", "12a", false},
      {"seen/acme__web/e.txt", "", false},
      {"pushed/acme__web/abc.main.txt", "1700000001", true},
      {"pushed/acme__web/abd.main.txt", "+", false},
      {"hooked/acme__web/main.abc.json", R"({"at":1700000000,"data":{}})", true},
      {"hooked/acme__web/main.abd.json", R"({"at":-1})", false},
      {"hooked/acme__web/main.abe.json", R"({"at":1700000000.5})", false},
      {"hooked/acme__web/main.abf.json", R"({"at":"1700000000"})", false},
      {"hooked/acme__web/main.abg.json", "not json", false},
  };
  for (const Case& c : cases) put(c.key, c.bytes);
  // Nine marks go in all, but the count covers only b, c, d and e under seen/, not the one under
  // pushed/ or the four under hooked/.
  EXPECT_EQ(prune_old_marks(ts(), kCut), 4u);  // the seen marks removed
  for (const Case& c : cases) EXPECT_EQ(has(c.key), c.stays) << c.key;
  // A clock below 30 days prunes with cutoff 0: only malformed marks go.
  put("seen/acme__web/f.txt", "0");
  put("seen/acme__web/g.txt", "x");
  // The mark 0 is not older than cutoff 0, so only the unreadable "x" is counted.
  EXPECT_EQ(prune_old_marks(ts(), 0), 1u);
  EXPECT_TRUE(has("seen/acme__web/f.txt"));
}

TEST_F(RetentionTest, TestHistoryDropsOldAndBrokenLinesAndLeavesUntouchedFilesAlone) {
  put("tests/acme__web/mixed.ndjson", "{\"at\":1600000000}\n{\"at\":1700000000,\"t\":1}\r\nbroken\n{\"at\":1800000000}\n");
  put("tests/acme__web/old.ndjson", "{\"at\":1}\n{\"at\":2}\n");
  put("tests/acme__web/fresh.ndjson", "{\"at\":1800000000}");  // no final newline: not rewritten
  // Counts lines, not files: two from mixed (one old, one broken) and two from old, whose file
  // goes once no line is left. A rewrite also turns the \r\n ending into \n.
  EXPECT_EQ(prune_test_history(ts(), kCut).value(), 4u);
  EXPECT_EQ(text("tests/acme__web/mixed.ndjson"), "{\"at\":1700000000,\"t\":1}\n{\"at\":1800000000}\n");
  EXPECT_FALSE(has("tests/acme__web/old.ndjson"));
  EXPECT_EQ(text("tests/acme__web/fresh.ndjson"), "{\"at\":1800000000}");
}

TEST_F(RetentionTest, RedLogsWithoutTheirWorkAreSwept) {
  put("red-logs/acme__web/gone/unit.log", "x");
  put("red-logs/acme__web/closed/unit.log", "x");
  // A stored null, even with spaces around it, counts as no open work.
  put("open-work/acme__web/closed.json", " null ");
  put("red-logs/acme__web/open/unit.log", "x");
  put("open-work/acme__web/open.json", "{}");
  put("red-logs/stray.log", "x");
  put("red-logs/acme__web/stray.log", "x");
  put("kept/acme__web/old/unit.log", "x");
  put("kept/acme__web/legacy/unit.log", "x");
  put("work/acme__web/legacy.json", "{}");
  // The four are gone, closed, the stray log inside the repo's folder and kept/old. The stray
  // directly under red-logs/ belongs to no repo and stays, and the record under work/ protects
  // kept/legacy.
  EXPECT_EQ(sweep_work_records(ts()).value(), 4u);
  EXPECT_FALSE(has("red-logs/acme__web/gone/unit.log"));
  EXPECT_FALSE(has("red-logs/acme__web/closed/unit.log"));
  EXPECT_TRUE(has("red-logs/acme__web/open/unit.log"));
  EXPECT_TRUE(has("red-logs/stray.log"));
  EXPECT_FALSE(has("red-logs/acme__web/stray.log"));
  EXPECT_FALSE(has("kept/acme__web/old/unit.log"));
  EXPECT_TRUE(has("kept/acme__web/legacy/unit.log"));
}

TEST_F(RetentionTest, StoredTouchesGoWhenOldOrUnreadableUnlessInUse) {
  auto touch = [](uint64_t at) {
    return fmt::format(R"({{"repo":"acme/web","from":"f","to":"main","tip":"t","head":"h","merge":"m","title":"",)"
                       R"("files":[{{"path":"a.txt","hunks":[[3,1]]}}],"at":{}}})",
                       at);
  };
  put("touch/acme__web/new.json", touch(kCut));
  put("touch/acme__web/old.json", touch(kCut - 1));
  put("touch/acme__web/live.json", touch(1));
  // Its time is recent, so it goes for its missing fields alone.
  put("touch/acme__web/broken.json", R"({"repo":"acme/web","at":1800000000})");
  // The same record as a bare array, with the fields in order, is still readable and must survive.
  put("touch/acme__web/array.json", R"(["acme/web","f","main","t","h","m","",[],1800000000])");
  EXPECT_EQ(sweep_stored_touches(ts(), {"touch/acme__web/live.json"}, kCut), 2u);
  EXPECT_TRUE(has("touch/acme__web/new.json"));
  EXPECT_FALSE(has("touch/acme__web/old.json"));
  EXPECT_TRUE(has("touch/acme__web/live.json"));
  EXPECT_FALSE(has("touch/acme__web/broken.json"));
  EXPECT_TRUE(has("touch/acme__web/array.json"));
}

TEST_F(RetentionTest, DepthSamplesGoToTheDayOfTheirTimeAndOldDaysArePruned) {
  constexpr uint64_t kMidnight = 1704153600;  // 2024-01-02T00:00:00Z
  DepthSample late;
  // One second before midnight, so this sample belongs in the file of the 1st.
  late.at = kMidnight - 1;
  late.depth = {{"acme/web", 2}, {"acme/api", 1}};
  DepthSample early;
  early.at = kMidnight;
  ASSERT_TRUE(record_queue_sample(ts(), late));
  ASSERT_TRUE(record_queue_sample(ts(), early));
  EXPECT_EQ(text("goal/depth-2024-01-01.ndjson"), R"({"at":1704153599,"depth":{"acme/api":1,"acme/web":2}})"
                                                  "\n");
  EXPECT_EQ(text("goal/depth-2024-01-02.ndjson"), "{\"at\":1704153600,\"depth\":{}}\n");
  put("goal/landed-2023-12-31.ndjson", "{}");
  // Has no day in its name, so no cutoff applies to it.
  put("goal/notes.json", "{}");
  // A cutoff in the middle of the 2nd keeps that whole day.
  EXPECT_EQ(prune_goals(ts(), kMidnight + 600), 2u);
  EXPECT_FALSE(has("goal/depth-2024-01-01.ndjson"));
  EXPECT_FALSE(has("goal/landed-2023-12-31.ndjson"));
  EXPECT_TRUE(has("goal/depth-2024-01-02.ndjson"));
  EXPECT_TRUE(has("goal/notes.json"));
}

TEST_F(RetentionTest, OnlyFinishedRunsOlderThanTheCutoffArePruned) {
  auto run = [](std::string_view id, std::string_view state, uint64_t queued, uint64_t ended) {
    return fmt::format(R"({{"id":"{}","repo":"acme/web","ref":"main","sha":"s","steps":[],"timeout":60,"by":"ann",)"
                       R"("state":"{}","queued":{},"ended":{}}})",
                       id, state, queued, ended);
  };
  put("runs/r01.json", run("r01", "green", kCut - 100, kCut - 1));
  put("runs/r01.log", "log");
  // An end of 0 lies below the cutoff, but the run is still going and must stay.
  put("runs/r02.json", run("r02", "running", 1, 0));
  put("runs/r03.json", run("r03", "red", kCut - 100, kCut));
  // Finished and long past the cutoff; only the x in place of the r in its name keeps it.
  put("runs/x04.json", run("x04", "green", 1, 1));
  put("runs/r05.json", R"({"id":"r05","state":"green","queued":1})");
  // A run and its log count as one. The incomplete r05 is kept, unlike unreadable marks and
  // touches, which are deleted.
  EXPECT_EQ(prune_runs(ts(), kCut).value(), 1u);
  EXPECT_FALSE(has("runs/r01.json"));
  EXPECT_FALSE(has("runs/r01.log"));
  for (std::string key : {"runs/r02.json", "runs/r03.json", "runs/x04.json", "runs/r05.json"})
    EXPECT_TRUE(has(key)) << key;
}

TEST_F(RetentionTest, RetentionRunsOnceADayPrunesAndCompactsTheFactsBeforeYesterday) {
  auto service = start();
  const uint64_t now = core::now_unix_secs();
  put("seen/acme__web/old.txt", std::to_string(now - kRetentionKeepSecs - 10));
  put("seen/acme__web/new.txt", std::to_string(now - 10));
  put("goal/depth-2000-01-01.ndjson", "{}");
  // Three days back is before yesterday, so this day's file is replaced by its compacted form,
  // while yesterday's stays as it was written.
  core::Fact old_fact = core::new_fact("check_end", now - 3 * 86400);
  core::Fact yesterday = core::new_fact("check_end", now - 86400);
  ASSERT_TRUE(core::append_fact(ts(), old_fact));
  ASSERT_TRUE(core::append_fact(ts(), yesterday));

  retention_step(*service);
  EXPECT_FALSE(has("seen/acme__web/old.txt"));
  EXPECT_TRUE(has("seen/acme__web/new.txt"));
  EXPECT_FALSE(has("goal/depth-2000-01-01.ndjson"));
  EXPECT_FALSE(has(core::facts_day_key(core::format_day(old_fact.at))));
  EXPECT_TRUE(has(core::facts_compacted_key(core::format_day(old_fact.at))));
  EXPECT_TRUE(has(core::facts_day_key(core::format_day(yesterday.at))));

  // Not again within the day.
  put("seen/acme__web/old.txt", "0");
  retention_step(*service);
  EXPECT_TRUE(has("seen/acme__web/old.txt"));
  // Moves the last run just beyond the daily gap, so the next step is due again.
  service->sample_times.lock()->retention_at = now - kRetentionEverySecs - 1;
  retention_step(*service);
  EXPECT_FALSE(has("seen/acme__web/old.txt"));
}

TEST_F(RetentionTest, QueueSamplesAreTriedOnceAMinuteAndRewrittenUnchangedAfter900s) {
  auto service = start();
  auto view = [](std::string state) {
    MoveView m;
    m.repo = "acme/web";
    m.state = std::move(state);
    return m;
  };
  *service->moves.lock() = {{"acme/web", {view("queued"), view("green"), view("red"), view("blocked")}},
                            {"acme/api", {view("landed")}}};
  const std::string file = "goal/depth-" + core::format_day(core::now_unix_secs()) + ".ndjson";
  auto lines = [&] { return core::output_lines(text(file), true).size(); };
  // Ages the last try and the last write separately, because the step limits each by its own gap.
  auto back = [&](uint64_t try_secs, uint64_t write_secs) {
    auto times = service->sample_times.lock();
    times->queue_try_at -= try_secs;
    times->queue_write_at -= write_secs;
  };

  queue_sample_step(*service);
  auto first = base::json_value_from_str(core::output_lines(text(file), true).at(0)).value();
  // Three of the four acme/web moves count; acme/api, with only a landed move, is left out rather
  // than listed as 0.
  EXPECT_EQ(first["depth"], (nlohmann::json{{"acme/web", 3}}));

  back(61, 61);  // unchanged and written a minute ago: not again
  queue_sample_step(*service);
  EXPECT_EQ(lines(), 1u);
  back(61, 901);  // unchanged for 900 s: written again
  queue_sample_step(*service);
  EXPECT_EQ(lines(), 2u);
  // Brings acme/api into the depth, so the next sample differs from the last one written.
  service->moves.lock()->at("acme/api").edit().push_back(view("judging"));
  queue_sample_step(*service);  // changed, but tried less than a minute ago
  EXPECT_EQ(lines(), 2u);
  // Only the try is aged: a changed depth is written without waiting for the 900 s.
  back(61, 0);
  queue_sample_step(*service);
  EXPECT_EQ(lines(), 3u);
}

}  // namespace halvorix::daemon::service_retention_test
