// The latency goals' day files read back since a day, the swaps that went
// live, the percentile rule and the windows of durations; and the small
// operations of the moves module that other parts call.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/goal/flow_report.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/service/moves/small_moves.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::goal_series_test {

using json = nlohmann::json;

// Members are built in the order they are declared: the store needs the folder and the tenant
// store needs the store. Each test gets its own folder, so no day file carries over from one test
// to the next.
class GoalSeriesTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"hx-goal"};
  std::shared_ptr<seam::Store> store = std::make_shared<store::DiskStore>(dir.path() / "store");
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), store};
};

// A whole multiple of 86400 (19676 days), so kDay - 1 falls on the 14th and kDay itself on the
// 15th.
constexpr uint64_t kDay = 1700006400;  // 2023-11-15T00:00:00Z

TEST_F(GoalSeriesTest, DayFilesAreReadFromTheDayOfTheirTime) {
  ASSERT_TRUE(record_queue_sample(ts, DepthSample{kDay - 1, {{"acme/app", 2}}}));  // 23:59:59, the day before
  ASSERT_TRUE(record_queue_sample(ts, DepthSample{kDay, {{"acme/app", 3}}}));
  // This line and the next spoil the file of the 16th in two ways, broken JSON and a record short
  // of a field. The reader must drop both lines and still succeed.
  ASSERT_TRUE(seam::store_append(ts, "goal/depth-2023-11-16.ndjson", "not json"));
  ASSERT_TRUE(seam::store_append(ts, "goal/depth-2023-11-16.ndjson", R"({"at":9})"));  // no depth
  // One file each for the 14th, 15th and 16th: one second between the first two samples is enough
  // to part them.
  EXPECT_EQ(seam::store_list(ts, "goal/")->size(), 3u);
  // Since the middle of the 14th: the whole 14th.
  auto all = read_depth_samples(ts, kDay - 3600);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].depth.at("acme/app"), 2u);
  // The start falls exactly on midnight, so the file of the 14th is no longer read.
  EXPECT_EQ(read_depth_samples(ts, kDay)->size(), 1u);
  // A day file that does not read (a link to itself) leaves out its own day,
  // not the series.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "store"))
    if (entry.path().filename() == "depth-2023-11-16.ndjson") {
      // The link's target is a bare file name, which resolves against the link's own folder and so
      // leads back to the link; opening it fails. The loop stops here because the folder being
      // walked has just changed.
      const auto there = entry.path();
      std::filesystem::remove(there);
      std::filesystem::create_symlink(there.filename(), there);
      break;
    }
  // The link is still listed, so the read below does come upon it and has to get past it.
  EXPECT_EQ(seam::store_list(ts, "goal/")->size(), 3u);
  auto past_one = read_depth_samples(ts, kDay - 3600);
  ASSERT_TRUE(past_one) << past_one.error().to_string();
  EXPECT_EQ(past_one->size(), 2u);

  LandedGoal g;
  g.repo = "acme/app";
  g.to = "main";
  g.head = "h";
  g.commit = "c";
  g.at = kDay + 10;
  g.green = kDay;
  ASSERT_TRUE(append_landed_goal(ts, g));
  // This record lacks the head, commit and times, and the reader leaves it out: one landing comes
  // back below, not two.
  ASSERT_TRUE(seam::store_append(ts, "goal/landed-2023-11-15.ndjson", R"({"repo":"x","to":"main"})"));
  const std::string line = landed_goal_line(g);
  // Fields left unset are not written as empty values; their keys are absent from the line.
  EXPECT_EQ(line.find("title"), std::string::npos);
  EXPECT_EQ(line.find("fix_lane"), std::string::npos);
  auto landed = read_landed_records(ts, kDay);
  ASSERT_TRUE(landed);
  ASSERT_EQ(landed->size(), 1u);
  // A missing number comes back as no number, not as 0, and a missing title as an empty string.
  EXPECT_EQ(landed->front().change, std::nullopt);
  EXPECT_EQ(landed->front().title, "");

  // Unlike a landing, a claim that holds nothing but its repo is kept. This reader returns a plain
  // list, with no error to check.
  ASSERT_TRUE(seam::store_append(ts, "goal/claimed-2023-11-15.ndjson", R"({"repo":"acme/app"})"));
  EXPECT_EQ(read_claimed_records(ts, kDay).size(), 1u);
  EXPECT_TRUE(read_claimed_records(ts, kDay + 86400).empty());
}

TEST(GoalArithmetic, PercentilesWindowsAndSwaps) {
  // The fields are the count, p50, p90 and p95; a single value is all three percentiles.
  EXPECT_EQ(percentiles({5}), (Percentiles{1, 5, 5, 5}));
  // The input is sorted first, then the nearest rank is taken, rounded up. Of ten values p50 is
  // the 5th (5), p90 the 9th (9), and p95 is rank 9.5, so the 10th (10).
  EXPECT_EQ(percentiles({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), (Percentiles{10, 5, 9, 10}));
  EXPECT_EQ(percentiles({}), Percentiles{});

  const std::vector<KeyedTime> keyed{{"r", "a", 100, 150}, {"r", "a", 100, 130}, {"r", "b", 200, 190}, {"r", "c", 0, 500}};
  // Key a has two ends for one start and the earlier counts: 130 - 100 = 30. Key b ends before it
  // starts, which gives 0 instead of an unsigned wrap-around. Key c, at 500, gives nothing.
  EXPECT_EQ(first_times_in_window(keyed, 100, 400), (std::vector<uint64_t>{30, 0}));
  const std::vector<StartEnd> spans{{"r", "x", 10, 50}, {"r", "x", 10, 40}, {"r", "y", 0, 60}, {"s", "x", 30, 20}};
  // Only 10 to 40 (30) and 30 to 20 (held at 0) count; the spans that end at 50 and 60, past the
  // window's 45, add nothing.
  EXPECT_EQ(durations_in_window(spans, 0, 45), (std::vector<uint64_t>{30, 0}));

  testing::TempDir dir{"hx-swaps"};
  // Each stream is a temporary that closes at the end of its statement, so the file is complete
  // before it is read. The lines are out of time order on purpose.
  std::ofstream(dir.path() / "swaps.ndjson")
      << R"({"commit":"b","live_at":20})" << "\n"
      << "garbage\n"
      << R"({"commit":"a","live_at":10,"landed_at":5})" << "\n"
      << R"({"commit":"x","live_at":15,"rolled_back":true})" << "\n";
  std::ofstream(dir.path() / "update.json") << R"({"commit":"c","live_at":20})";
  // The result is ordered by live_at, a at 10 before b at 20. The garbage line, the rolled back
  // swap and the commit of update.json are not in it, and b has no landing time.
  EXPECT_EQ(read_live_swaps(dir.path()), (std::vector<LiveSwap>{{"a", 5, 10}, {"b", std::nullopt, 20}}));
}

TEST(GoalInputsFor, KeepOnlyTheRecordsOfTheRepos) {
  GoalInputs all;
  // Each repo gets one record of each kind, so a count of 1 after filtering shows that the other
  // repo's record was dropped.
  for (const char* repo : {"o/a", "o/b"}) {
    core::MoveVerdict v;
    v.repo = repo;
    all.verdicts.push_back(v);
    LandedGoal l;
    l.repo = repo;
    all.landed.push_back(l);
    all.claimed.push_back(ClaimRecord{repo, "f", 1, 2});
  }
  all.live = {LiveSample{"c1", std::string("o/a"), 1, 2}, LiveSample{"c2", std::nullopt, 1, 2}};
  all.depth = {DepthSample{10, {{"o/a", 3}, {"o/b", 4}}}, DepthSample{20, {{"o/b", 1}}}};
  const GoalInputs a = inputs_for_repo(all, "o/a");
  ASSERT_EQ(a.verdicts.size(), 1u);
  EXPECT_EQ(a.verdicts[0].repo, "o/a");
  ASSERT_EQ(a.landed.size(), 1u);
  ASSERT_EQ(a.claimed.size(), 1u);
  EXPECT_EQ(a.live, (std::vector<LiveSample>{all.live[0]}));  // a swap of no known repo is nobody's
  // Samples are kept even where the repo has no entry: the one at 20 stays with an empty depth, so
  // the moment it was taken is not lost.
  ASSERT_EQ(a.depth.size(), 2u);
  EXPECT_EQ(a.depth[0].depth, (std::map<std::string, uint64_t>{{"o/a", 3}}));
  EXPECT_TRUE(a.depth[1].depth.empty());
  EXPECT_EQ(inputs_for_repos(all, {"o/a", "o/b"}).verdicts.size(), 2u);
  // An empty list of repos selects nothing; it does not mean all of them.
  EXPECT_TRUE(inputs_for_repos(all, {}).landed.empty());

  // The windows: one labelled by its hours when asked for, else the three.
  const json one = goal_window_label(all, {}, 6, 1'000'000);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "6h");
  const json three = goal_window_label(all, {}, std::nullopt, 1'000'000);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2]["name"], "7d");
}

TEST(SmallMoves, NamesTrendsCommitsAndLogs) {
  // Dots alone do not make a name bad: "..." passes, while "." and "..", which stand for folders,
  // are refused below.
  for (const char* good : {"a", "v1.2_x-y", "..."}) EXPECT_TRUE(is_safe_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "caf\xc3\xa9"}) EXPECT_FALSE(is_safe_name(bad)) << bad;
  // The name is cut to 64 characters, and dashes left at the end are dropped, as the next case
  // shows.
  EXPECT_EQ(short_name(std::string(70, 'a') + "-"), std::string(64, 'a'));
  EXPECT_EQ(short_name("ab---"), "ab");
  EXPECT_EQ(goal_window_label(24), "24h");

  // All three percentiles get the same value, so the result does not hang on which of them the
  // trend compares.
  auto trend = [](uint64_t now, uint64_t before) {
    return goal_trend_json(Percentiles{3, now, now, now}, Percentiles{3, before, before, before})["trend"];
  };
  // A small change is no trend: 100 against 110 is about 9% less and counts as flat, while 20%
  // either way below does not.
  EXPECT_EQ(trend(100, 110), "flat");
  EXPECT_EQ(trend(80, 100), "down");
  EXPECT_EQ(trend(120, 100), "up");
  // With no samples now there is nothing to compare, so the trend is null and not "down".
  EXPECT_TRUE(goal_trend_json(Percentiles{}, Percentiles{3, 1, 1, 1})["trend"].is_null());
  EXPECT_EQ(goal_trend_json(Percentiles{3, 1, 2, 3}, Percentiles{})["before"], (json{{"n", 0}, {"p50", 0}, {"p90", 0}, {"p95", 0}}));

  auto repo = testing::GitRepo::init();
  const std::string first = repo.commit_files({{"a", "1\n"}}, "first");
  // An annotated tag is an object with an id of its own, so resolving it must follow the tag to
  // its commit to give `first`.
  repo.git({"tag", "-a", "v1", "-m", "v1"});
  EXPECT_EQ(resolve_commit(repo.dir(), "v1"), first);
  EXPECT_EQ(resolve_commit(repo.dir(), "nowhere"), std::nullopt);

  // This call and the next differ in the last flag alone, and without it no reason is given.
  EXPECT_EQ(failure_before_start(true, 1, "", std::nullopt, std::nullopt, true), "failed before its command started");
  EXPECT_EQ(failure_before_start(true, 1, "", std::nullopt, std::nullopt, false), std::nullopt);
  EXPECT_TRUE(failure_before_start(true, 1, "", true, std::nullopt, true).has_value());  // the disk ran out

  store::Outcome red;
  red.stamp.inputs = "make test";
  EXPECT_TRUE(stored_red_has_text("make test", red));
  // The whole text is compared, so a single trailing space makes it a different command.
  EXPECT_FALSE(stored_red_has_text("make test ", red));
  // The text still matches; a green outcome is refused because it is no red.
  red.green = true;
  EXPECT_FALSE(stored_red_has_text("make test", red));
}

// A store that counts its writes.
class CountingStore final : public seam::Store {
 public:
  explicit CountingStore(std::shared_ptr<seam::Store> inner) : inner_(std::move(inner)) {}
  Result<std::optional<seam::Bytes>> read(std::string_view key) override { return inner_->read(key); }
  Status write(std::string_view key, std::string_view bytes) override {
    // Counted before the inner store is asked, so a write that fails is counted too. Appends and
    // removals are passed on uncounted.
    ++writes;
    return inner_->write(key, bytes);
  }
  Status append(std::string_view key, std::string_view line) override { return inner_->append(key, line); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return inner_->list(prefix); }
  Status remove(std::string_view key) override { return inner_->remove(key); }
  Result<bool> exists(std::string_view key) override { return inner_->exists(key); }
  int writes = 0;

 private:
  std::shared_ptr<seam::Store> inner_;
};

TEST_F(GoalSeriesTest, AnUnchangedWriteIsNotWritten) {
  // The counter wraps the fixture's own store, so reads see the real bytes and only writes through
  // `at` are counted.
  auto counting = std::make_shared<CountingStore>(store);
  const seam::TenantStore at{*seam::parse_tenant_id("acme"), counting};
  ASSERT_TRUE(write_if_changed(at, "k.json", "one"));
  // The same bytes again: the call succeeds without writing, so the count stays at 1.
  ASSERT_TRUE(write_if_changed(at, "k.json", "one"));
  EXPECT_EQ(counting->writes, 1);
  ASSERT_TRUE(write_if_changed(at, "k.json", "two"));
  EXPECT_EQ(counting->writes, 2);
}

TEST(LatestLandedEntry, ByNumberOrHeadNewestLastOfEqualTimes) {
  const auto entry = [](std::string to, std::optional<uint64_t> change, std::string head, std::string commit,
                        uint64_t at) {
    LandedGoal g;
    g.repo = "o/app";
    g.to = std::move(to);
    g.change = change;
    g.head = std::move(head);
    g.commit = std::move(commit);
    g.at = at;
    return g;
  };
  const std::vector<LandedGoal> series{entry("main", 7, "h1", "c1", 10), entry("main", std::nullopt, "h2", "c2", 30),
                                       entry("rel", 7, "h3", "c3", 20), entry("main", 8, "h4", "c4", 30)};
  // No entry has the commit "none", so that answer can only mean that nothing was found.
  const auto commit_of = [&](std::string_view to, std::optional<uint64_t> change, std::vector<std::string> heads) {
    auto g = latest_landed_entry(series, "o/app", to, change, heads);
    return g ? g->commit : std::string("none");
  };
  EXPECT_EQ(commit_of("", 7, {}), "c3");         // any target: the newer of number 7
  // c3 has the same number and is newer, but it landed on rel.
  EXPECT_EQ(commit_of("main", 7, {}), "c1");
  // Number and heads are alternatives: 7 matches c1 at 10, h2 matches c2 at 30, and the newer
  // wins.
  EXPECT_EQ(commit_of("main", 7, {"h2"}), "c2");  // no number recorded: still found by its head
  EXPECT_EQ(commit_of("main", std::nullopt, {"h2", "h4"}), "c4");  // equal times: the later in the series
  EXPECT_EQ(commit_of("main", 9, {"hx"}), "none");
  // The number 7 and the head h1 are both in the series, but under another repo.
  EXPECT_EQ(latest_landed_entry(series, "o/web", "", 7, {"h1"}), std::nullopt);
}

TEST(GoalNames, OneSeriesFromAFirstDayInListingOrder) {
  // The days run newest first and the results keep that order, so nothing is sorted. The other
  // keys each miss in one way: no day, another ending, another series, a longer series name,
  // another folder.
  const std::vector<std::string> keys{"goal/depth-2025-01-02.ndjson", "goal/depth-2025-01-01.ndjson",
                                      "goal/depth-2024-12-31.ndjson", "goal/depth.ndjson",
                                      "goal/depth-2025-01-03.json",   "goal/landed-2025-01-01.ndjson",
                                      "goal/depthx-2025-01-01.ndjson", "other/depth-2025-01-01.ndjson"};
  struct Case {
    std::string series, first_day;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"depth", "2025-01-01", {"goal/depth-2025-01-02.ndjson", "goal/depth-2025-01-01.ndjson"}},
      {"depth", "2025-01-02", {"goal/depth-2025-01-02.ndjson"}},
      {"depth", "", {"goal/depth-2025-01-02.ndjson", "goal/depth-2025-01-01.ndjson", "goal/depth-2024-12-31.ndjson"}},
      {"landed", "2025-01-01", {"goal/landed-2025-01-01.ndjson"}},
      // The series name ends at the first "-": a name holding one never matches.
      {"my-series", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(goal_names(keys, c.series, c.first_day), c.want) << c.series << " " << c.first_day;
  std::vector<std::string> dashed{"goal/my-series-2025-01-01.ndjson"};
  EXPECT_EQ(goal_names(dashed, "my-series", ""), std::vector<std::string>{});
  // The same key split at its first "-" belongs to the series "my", and an empty first day sets no
  // lower bound.
  EXPECT_EQ(goal_names(dashed, "my", ""), dashed);
}

TEST(GoalFacts, LandingsAndQueueSamplesAsFacts) {
  LandedGoal with;
  with.repo = "o/app";
  with.to = "main";
  with.change = 7;
  with.head = "h1";
  with.commit = "c1";
  with.at = 1700000000;
  with.green = 1699999000;
  LandedGoal without = with;
  without.change.reset();
  without.head = "h2";
  without.to = "rel";
  std::vector<core::Fact> out;
  // Both functions append to the list they are given, so the landings stay at 0 and 1 and the
  // samples follow at 2 and 3.
  landed_facts({with, without}, out);
  queue_sample_facts({DepthSample{1700000000, {{"o/app", 2}, {"o/web", 3}}}, DepthSample{1700000060, {}}}, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, "landed");
  EXPECT_EQ(out[0].id, "landed:o/app:h1:main");
  EXPECT_EQ(out[0].at, 1700000000u);
  EXPECT_EQ(out[0].repo, "o/app");
  // The fact's change is the head, which a landing without a number has too; the number itself
  // goes into the data.
  EXPECT_EQ(out[0].change, "h1");
  EXPECT_EQ(out[0].actor, "engine");
  EXPECT_EQ(out[0].source, "goal");
  EXPECT_EQ(out[0].confidence, "recorded");
  EXPECT_EQ(out[0].data, json({{"change", 7}, {"commit", "c1"}, {"green", 1699999000}, {"to", "main"}}));
  EXPECT_EQ(out[1].id, "landed:o/app:h2:rel");
  EXPECT_EQ(out[1].data["change"], nullptr);

  EXPECT_EQ(out[2].kind, "queue_sample");
  EXPECT_EQ(out[2].id, "goal-depth:1700000000");
  // The depth is the sum over the repos, 2 + 3 = 5, with the parts kept beside it.
  EXPECT_EQ(out[2].data, json({{"depth", 5}, {"repos", {{"o/app", 2}, {"o/web", 3}}}}));
  EXPECT_TRUE(out[2].repo.empty());
  EXPECT_TRUE(out[2].change.empty());
  EXPECT_EQ(out[2].source, "goal");
  EXPECT_EQ(out[3].data, json({{"depth", 0}, {"repos", json::object()}}));
  // The same sample always gives the same id.
  std::vector<core::Fact> again;
  // The depth differs from the first sample's; the id is built from the time alone and so stays
  // equal.
  queue_sample_facts({DepthSample{1700000000, {}}}, again);
  EXPECT_EQ(again[0].id, out[2].id);
}

TEST(FirstParentLandings, OnlyTheRepoTargetAndCommitsGiven) {
  const auto entry = [](std::string repo, std::string to, std::string commit) {
    LandedGoal g;
    g.repo = std::move(repo);
    g.to = std::move(to);
    g.commit = std::move(commit);
    return g;
  };
  // The result keeps the order of the records, c2 before c1, not that of the commits asked for.
  // The commit c3 has no record and adds nothing.
  const auto got = first_parent_landings({entry("o/app", "main", "c2"), entry("o/app", "rel", "c1"),
                                          entry("o/web", "main", "c1"), entry("o/app", "main", "c9"),
                                          entry("o/app", "main", "c1")},
                                         "o/app", "main", {"c1", "c2", "c3"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].commit, "c2");
  EXPECT_EQ(got[1].commit, "c1");
}

}  // namespace halvorix::daemon::goal_series_test

namespace halvorix::daemon::goal_buckets_test {

using nlohmann::json;

// The buckets of the series: the current hour and day end at now + 1, a
// day carries its date, an hour does not, and with the default span the
// daily series holds today and the fourteen days before it.
TEST(GoalBuckets, TheCurrentBucketEndsAtNowAndDaysCarryTheirDate) {
  const uint64_t now = 1'700'000'000 + 1800;  // 22:43:20 on 2023-11-14
  // Whole division rounds down to the hour: 1'700'001'800 / 3600 is 472222, times 3600 is
  // 1'699'999'200, which is 22:00:00.
  const uint64_t hour_start = now / 3600 * 3600;
  GoalInputs data;
  const auto verdict = [](uint64_t pushed, uint64_t at) {
    core::MoveVerdict v;
    v.repo = "o/a";
    // The head is made from the verdict's time, so the three verdicts belong to three different
    // heads.
    v.head = fmt::format("h{}", at);
    v.seen = pushed;
    v.at = at;
    return v;
  };
  // A sample stamped now counts; one a second later does not.
  data.verdicts = {verdict(now - 40, now), verdict(now - 10, now + 1), verdict(hour_start - 5, hour_start - 1)};
  LandedGoal green;
  green.repo = "o/a";
  green.at = now;
  green.green = now - 30;
  LandedGoal no_green = green;
  // A green time of 0 stands for none; taken as a real time it would give a wait of over fifty
  // years.
  no_green.green = 0;
  LandedGoal later = green;
  later.at = now + 1;
  data.landed = {green, no_green, later};
  const json report = flow_report({}, {}, data, std::nullopt, nullptr, std::nullopt, now);
  const json& hourly = report["hourly"];
  ASSERT_EQ(hourly.size(), 48u);
  const json& hour = hourly.back();
  EXPECT_EQ(hour["at"], hour_start);
  EXPECT_FALSE(hour.contains("day"));
  EXPECT_EQ(hour["push_to_verdict"], (json{{"n", 1}, {"p50", 40}, {"p90", 40}, {"p95", 40}}));
  // A landing without a green time counts as a landing, not as a wait.
  EXPECT_EQ(hour["landings"], 2);
  EXPECT_EQ(hour["green_to_landed"]["n"], 1);
  // The verdict at hour_start - 1 falls in the last second of the hour before, while hour_start
  // itself opens the current one.
  EXPECT_EQ(hourly[46]["push_to_verdict"]["n"], 1);
  EXPECT_EQ(hourly[46]["at"], hour_start - 3600);

  const json& daily = report["daily"];
  ASSERT_EQ(daily.size(), 15u);
  EXPECT_EQ(daily.back()["day"], "2023-11-14");
  EXPECT_EQ(daily.back()["at"], now / 86400 * 86400);
  // The day spans both hours, so it counts the verdicts at now and at hour_start - 1, but still
  // not the one at now + 1.
  EXPECT_EQ(daily.back()["push_to_verdict"]["n"], 2);
  EXPECT_EQ(daily.front()["day"], "2023-10-31");
  // A bucket without samples is still listed, with zeros, so the series has no gaps.
  EXPECT_EQ(daily.front()["push_to_verdict"], (json{{"n", 0}, {"p50", 0}, {"p90", 0}, {"p95", 0}}));
  EXPECT_EQ(daily.front()["landings"], 0);
}

}  // namespace halvorix::daemon::goal_buckets_test
