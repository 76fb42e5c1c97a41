/*
 * Pins down how number series and results are kept in a tenant's store: names made fit for files,
 * numbers as text, reductions over recent values, capped and uncapped series, and the result, log
 * and confirmation that share one key. The first three tests call functions that take no store.
 * The others write through the record and write calls, then check both the read calls and the raw
 * files. There the fixture's put plants file contents directly, such as torn or foreign lines,
 * while get and has look at the disk without going through the readers.
 */
#include "store/series.hpp"

#include <cmath>

#include "store/tests/store_fixture.hpp"

namespace halvorix::store::series_test {

using testing_fixture::TenantStoreTest;

TEST(SeriesNames, FileSafeName) {
  EXPECT_EQ(file_safe_name("build/test.rs"), "build_test_rs");
  // Each two-byte UTF-8 letter gives one underscore, not two, so replacement goes by character and
  // not by byte. Hyphens pass unchanged.
  EXPECT_EQ(file_safe_name("\xC3\x9C" "n" "\xC3\xAF" "code-ok"), "_n_code-ok");
  // The mapping is not one to one: names that differ only in replaced characters land in the same
  // file.
  EXPECT_EQ(file_safe_name("a.b"), file_safe_name("a/b"));
  EXPECT_EQ(file_safe_name("x_y"), "x_y");
  EXPECT_EQ(file_safe_name(""), "");
}

TEST(SeriesNumbers, WrittenAndReadBack) {
  struct Out {
    double v;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Out>{{2, "2"},
                                                  {0.25, "0.25"},
                                                  {0.1, "0.1"},
                                                  {-3.5, "-3.5"},
                                                  {1e20, "100000000000000000000"},
                                                  {1e-7, "0.0000001"},
                                                  {NAN, "NaN"},
                                                  {INFINITY, "inf"}}) {
    // 1e20 and 1e-7 must come out in plain digits without an exponent, and 0.1 in a short form
    // that still reads back to the same double.
    EXPECT_EQ(format_decimal(c.v), c.text);
    auto back = parse_decimal(c.text);
    ASSERT_TRUE(back) << c.text;
    // NaN compares unequal to itself, so for it the test stops at having parsed.
    if (!std::isnan(c.v)) {
      EXPECT_EQ(*back, c.v);
    }
  }
  struct In {
    std::string text;
    std::optional<double> v;
  };
  // An empty optional means the text is refused. A number too large for a double, 1e400, reads as
  // infinity, while 1e is refused for its missing exponent digits.
  for (const auto& c : std::initializer_list<In>{{"+2", 2}, {"1e3", 1000}, {".5", 0.5}, {"5.", 5}, {"-Infinity", -INFINITY},
                                                 {"1e400", INFINITY}, {"1e", {}}, {".", {}}, {"0x1", {}}, {"1,5", {}},
                                                 {"", {}}, {"--1", {}}, {"nan(1)", {}}}) {
    EXPECT_EQ(parse_decimal(c.text), c.v) << c.text;
  }
  struct Whole {
    std::string text;
    std::optional<uint64_t> v;
  };
  // The largest uint64_t is accepted and the number one above it is refused, so overflow neither
  // wraps nor saturates.
  for (const auto& c : std::initializer_list<Whole>{{"12", 12}, {"+7", 7}, {"18446744073709551615", UINT64_MAX},
                                                    {"18446744073709551616", {}}, {"-1", {}}, {"+", {}}, {"1.0", {}},
                                                    {"abc", {}}, {"", {}}}) {
    EXPECT_EQ(parse_whole(c.text), c.v) << c.text;
  }
}

TEST(SeriesReductions, MedianAndP90OfTheRecent) {
  using V = std::vector<double>;
  auto range = [](int from, int to) {
    V v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    V values;
    std::optional<double> median, p90;
  };
  // The median is the element at index n/2 of the sorted values, so an even count takes the upper
  // middle: 1, 2, 3, 4 gives 3. The p90 is the value at rank 0.9 n, rounded up: 20 values give the
  // 18th, and 5 values give rank 4.5, so the 5th. With 1..25 only the newest 20 enter: index 10 of
  // 6..25 is 16, and the 18th of them is 23.
  const Case cases[] = {
      {{}, {}, {}},
      {{7}, 7, 7},
      {{5, 1, 9}, 5, 9},
      {{4, 1, 3, 2}, 3, 4},
      {range(1, 20), 11, 18},
      {range(1, 10), 6, 9},
      {range(1, 5), 3, 5},
      {range(1, 25), 16, 23},  // only 6..25 count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(median_of_recent(c.values), c.median) << c.values.size();
    EXPECT_EQ(p90_of_recent(c.values), c.p90) << c.values.size();
  }
  // Total order: -0 before +0, NaN after infinity.
  EXPECT_TRUE(std::signbit(*median_of_recent(V{0.0, -0.0, -0.0})));
  // Sorted, the pair is infinity, NaN; rank 1.8 rounds up to the second, which is NaN.
  EXPECT_TRUE(std::isnan(*p90_of_recent(V{NAN, INFINITY})));
}

TEST_F(TenantStoreTest, CappedSeriesCutBackToTheNewest20) {
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(record_count(ts, "k", i));
  EXPECT_EQ(read_whole_series(ts, "counts/k.jsonl").size(), 40u);
  // Forty entries are still left alone; the 41st triggers the cut to 20, so a rewrite comes once
  // in a while and not at every record.
  ASSERT_TRUE(record_count(ts, "k", 41));
  std::string want;
  for (int i = 22; i <= 41; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(get("counts/k.jsonl"), want);
  EXPECT_EQ(latest_count(ts, "k"), 41u);

  // Blank lines are not counted, and go at the next rewrite.
  std::string padded;
  // Every tenth number is followed by an empty line and one of spaces only, which makes 48 lines
  // but 40 values.
  for (int i = 1; i <= 40; ++i) padded += std::to_string(i) + (i % 10 ? "\n" : "\n\n  \n");
  put("durations/d.jsonl", padded);
  ASSERT_TRUE(record_duration(ts, "d", 0.5));
  auto values = read_durations(ts, "d");
  ASSERT_EQ(values.size(), 20u);
  // Recording 0.5 makes 41 values; the newest 20 are 22..40, which are 19, and 0.5 itself.
  EXPECT_EQ(values.front(), 22);
  EXPECT_EQ(values.back(), 0.5);
  EXPECT_EQ(get("durations/d.jsonl").find("\n\n"), std::string::npos);
}

TEST_F(TenantStoreTest, FlipsAreNotCapped) {
  // 45 entries are past the length at which a capped series would have been cut.
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(record_flip(ts, "a/b", i * 0.5));
  auto flips = read_flips(ts, "a.b");  // a.b and a/b share one series
  ASSERT_EQ(flips.size(), 45u);
  EXPECT_EQ(flips[3], 1.5);
}

TEST_F(TenantStoreTest, ReadersSkipWhatDoesNotParse) {
  put("counts/w.jsonl", "abc\n\n7\n");
  EXPECT_EQ(read_whole_series(ts, "counts/w.jsonl"), std::vector<uint64_t>{7});
  // The newest line that parses wins: the last line is a word and is passed over, and the carriage
  // return after 12 does no harm.
  put("counts/l.jsonl", "3\n12\r\nword\n");
  EXPECT_EQ(latest_count(ts, "l"), 12u);
  put("durations/d.jsonl", "  2.5  \n1\n");
  EXPECT_EQ(read_durations(ts, "d"), (std::vector<double>{2.5, 1}));
  // A torn last line costs that line only; a whole last line without its
  // newline still counts.
  put("durations/t.jsonl", "4\n5\n6.");
  EXPECT_EQ(read_durations(ts, "t"), (std::vector<double>{4, 5, 6}));
  put("durations/u.jsonl", "4\n5\n6e");
  EXPECT_EQ(read_durations(ts, "u"), (std::vector<double>{4, 5}));
  // Negative, NaN and infinite samples parse as numbers but do not count as quiet samples, which
  // leaves the 0.
  put("quiet/q.jsonl", "-1\nNaN\ninf\n0\n");
  EXPECT_EQ(read_quiet_samples(ts, "q"), 0.0);
  // 3 is returned although 0 was written later, so the reader does not simply take the last valid
  // line.
  put("quiet/r.jsonl", "-1\n3\n0\n");
  EXPECT_EQ(read_quiet_samples(ts, "r"), 3.0);
  EXPECT_EQ(read_quiet_samples(ts, "none"), std::nullopt);
  EXPECT_EQ(median_recent_duration(ts, "none"), std::nullopt);
  EXPECT_EQ(latest_count(ts, "none"), std::nullopt);
}

TEST_F(TenantStoreTest, PeaksAndTypicalCpu) {
  // The peak is put in the middle, so a reader that took the first or the last sample would fail.
  for (uint64_t v : {50u, 900u, 10u}) ASSERT_TRUE(record_disk_samples(ts, "check/x", "acme/web", v));
  // The samples fall from 999 to 975, so the highest five are the oldest and must drop out of both
  // the key's and the repository's peak.
  for (uint64_t v = 1; v <= 25; ++v) ASSERT_TRUE(record_memory_samples(ts, "m", "acme/web", 1000 - v));
  EXPECT_EQ(read_disk_samples(ts, "check/x"), 900u);
  EXPECT_EQ(disk_repo_peak(ts, "acme/web"), 900u);
  EXPECT_EQ(read_memory_samples(ts, "m"), 994u);  // the newest 20 are 994 .. 975
  EXPECT_EQ(memory_repo_peak(ts, "acme/web"), 994u);
  EXPECT_EQ(read_disk_samples(ts, "none"), std::nullopt);

  EXPECT_EQ(typical_cpu(ts), std::nullopt);
  for (double v : {1.0, 2.0, 3.0}) ASSERT_TRUE(record_cpu_sample(ts, "a", v));
  ASSERT_TRUE(record_cpu_sample(ts, "b", 10));
  ASSERT_TRUE(record_cpu_sample(ts, "c", 5));
  EXPECT_EQ(read_cpu_samples(ts, "a"), 2.0);
  // This is the median of one value per key: a gives 2, b 10 and c 5, so 5. Pooling all five
  // samples would give 3, and a key with many samples would weigh more.
  EXPECT_EQ(typical_cpu(ts), 5.0);
}

// Only the time varies between stamps, so tests that depend on age differ in nothing else.
core::Stamp stamp_at(uint64_t at) {
  core::Stamp s;
  s.engine = "0.1.0 j10 g1";
  s.config = "c";
  s.inputs = "i";
  s.target = "main";
  s.backend = "local";
  s.at = at;
  return s;
}

TEST_F(TenantStoreTest, ResultsLogsAndConfirmations) {
  Outcome o{true, 12.5, stamp_at(100)};
  ASSERT_TRUE(write_result(ts, "acme__web/lint", o, "all good\n"));
  EXPECT_EQ(read_result(ts, "acme__web/lint"), o);
  EXPECT_EQ(read_run_log(ts, "acme__web/lint"), std::optional<std::string>("all good\n"));
  EXPECT_TRUE(has_run_log(ts, "acme__web/lint"));
  EXPECT_FALSE(is_confirmed(ts, "acme__web/lint"));
  ASSERT_TRUE(confirm_result(ts, "acme__web/lint"));
  EXPECT_EQ(get("confirmed/acme__web/lint"), "1");
  EXPECT_TRUE(is_confirmed(ts, "acme__web/lint"));
  // A confirmation belongs to one written result: writing again under the key takes the mark away,
  // even with an equal outcome.
  ASSERT_TRUE(write_result(ts, "acme__web/lint", o, "again"));
  EXPECT_FALSE(is_confirmed(ts, "acme__web/lint"));

  put("confirmed/empty", "");
  EXPECT_TRUE(is_confirmed(ts, "empty"));
  put("results/words.json", "plain words");
  EXPECT_EQ(read_result(ts, "words"), std::nullopt);
  EXPECT_FALSE(has_run_log(ts, "nothing"));
  EXPECT_EQ(read_run_log(ts, "nothing"), std::nullopt);

  // A forgotten key with no result still loses its log and mark.
  put("logs/half.log", "x");
  put("confirmed/half", "1");
  // The return value tells whether a result was there, not whether anything was removed.
  EXPECT_EQ(forget_result(ts, "half"), false);
  EXPECT_FALSE(has("logs/half.log"));
  EXPECT_FALSE(has("confirmed/half"));
  EXPECT_EQ(forget_result(ts, "acme__web/lint"), true);
  EXPECT_FALSE(has("results/acme__web/lint.json"));
  // A key that would climb out of the results folder is refused.
  EXPECT_FALSE(write_result(ts, "../x", o, "log"));
}

TEST_F(TenantStoreTest, ADurationJsonCannotHoldIsRefusedBeforeWriting) {
  Outcome o{false, NAN, stamp_at(1)};
  auto r = write_result(ts, "k", o, "log");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the result of `k` has no finite duration (NaN), so it is not stored");
  // The missing log shows that the duration is checked before the first file is written, so a
  // refusal leaves nothing half stored.
  EXPECT_FALSE(has("logs/k.log"));
}

TEST_F(TenantStoreTest, PruneRemovesOldAndBrokenResults) {
  // The cutoff is exclusive: a result stamped exactly 1000 stays and one stamped 999 goes.
  ASSERT_TRUE(write_result(ts, "edge", Outcome{true, 1, stamp_at(1000)}, "l"));
  ASSERT_TRUE(write_result(ts, "old", Outcome{true, 1, stamp_at(999)}, "l"));
  ASSERT_TRUE(confirm_result(ts, "old"));
  ASSERT_TRUE(write_result(ts, "dir/new", Outcome{false, 1, stamp_at(5000)}, "l"));
  put("results/broken.json", "plain words");
  put("logs/broken.log", "l");
  put("confirmed/broken", "1");
  put("results/notes.txt", "not a result");

  // The count is of results, here old and broken, not of the six files that go with them.
  EXPECT_EQ(prune_results(ts, 1000), 2u);
  EXPECT_TRUE(read_result(ts, "edge"));
  EXPECT_TRUE(read_result(ts, "dir/new"));
  for (auto gone : {"results/old.json", "logs/old.log", "confirmed/old", "results/broken.json", "logs/broken.log",
                    "confirmed/broken"})
    EXPECT_FALSE(has(gone)) << gone;
  EXPECT_TRUE(has("results/notes.txt"));
  // A time earlier than the keep period gives 0; plain unsigned subtraction would wrap to a huge
  // cutoff and prune everything.
  EXPECT_EQ(result_prune_cutoff(100), 0u);
  EXPECT_EQ(result_prune_cutoff(kResultKeepSecs + 5), 5u);
}

TEST_F(TenantStoreTest, ForgetFailedResultsByTheirLogs) {
  // The log of this passing result holds both searched texts, so it shows that the outcome is
  // checked as well as the log.
  ASSERT_TRUE(write_result(ts, "green", Outcome{true, 1, stamp_at(1)}, "error: disk full; cache cold"));
  ASSERT_TRUE(write_result(ts, "red1", Outcome{false, 1, stamp_at(1)}, "x error: disk full y"));
  ASSERT_TRUE(write_result(ts, "red2", Outcome{false, 1, stamp_at(1)}, "assertion failed"));
  ASSERT_TRUE(write_result(ts, "red3", Outcome{false, 1, stamp_at(1)}, "ERROR: DISK FULL"));

  EXPECT_EQ(*forget_failed_results(ts, "cache cold"), std::vector<std::string>{});
  // The text may stand anywhere in the log, but case matters: red3 has the same words in capitals
  // and stays.
  EXPECT_EQ(*forget_failed_results(ts, "error: disk full"), std::vector<std::string>{"red1"});
  EXPECT_TRUE(read_result(ts, "green"));
  // red1 is already gone, so the two remaining failures are what this call can return.
  EXPECT_EQ(*forget_failed_results(ts, ""), (std::vector<std::string>{"red2", "red3"}));
  EXPECT_TRUE(read_result(ts, "green"));
}

}  // namespace halvorix::store::series_test
