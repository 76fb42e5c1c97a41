/*
 * Checks how failures in a run's output are divided between a change and what was red already.
 * Failures go by identifier, a bare test name or "row " and a row name, and row values are read as
 * value/ceiling with an optional direction. The tests go from matching identifiers, through
 * comparing values with earlier runs, to failure_counts, which puts all the evidence together for
 * one failure. The last two cover a note on unmet needs and small list rules.
 */
#include "core/own_failures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/list_rules.hpp"
#include "core/text_helpers.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::core::own_failures_test {

using Keys = std::set<std::string>;
using Texts = std::vector<std::string>;

TEST(OwnFailures, KnownFailure) {
  Keys own = {"row size", "t1"};
  EXPECT_TRUE(is_known_failure(own, "row size"));
  // Owning a row owns the rows below it, at any depth after a slash.
  EXPECT_TRUE(is_known_failure(own, "row size/arm"));
  EXPECT_TRUE(is_known_failure(own, "row size/arm/x"));
  // The match must end at a slash: "row size" is a prefix of "row sizes/arm" but does not own it.
  EXPECT_FALSE(is_known_failure(own, "row sizes/arm"));
  EXPECT_TRUE(is_known_failure(own, "t1"));
  // Only rows have sub-rows, so a test name has to match exactly.
  EXPECT_FALSE(is_known_failure(own, "t1/x"));
}

TEST(OwnFailures, SplitStanding) {
  struct Case {
    const char* name;
    std::string output;
    Keys own;
    Texts mine, standing;
  };
  // The texts are labels, not identifiers: "row size/arm" with 9/8 reads "size arm 9/8". Own
  // identifiers that the output lacks still go to mine, after those it shows and without "row ",
  // so none is lost.
  const std::vector<Case> cases = {
      {"empty own set", "a\tFAIL\nFAIL [ 1s] t\n", {}, {}, {"a", "t"}},
      {"qualified row owned by its base",
       "\tsize/arm\tFAIL\t9/8\nother\tFAIL\n", {"row size"}, {"size arm 9/8"}, {"other"}},
      {"own identifiers the output does not show",
       "FAIL [ 1s] t\nb\tFAIL\n", {"row gone", "t", "tests::x"}, {"t", "gone", "tests::x"}, {"b"}},
  };
  for (const auto& c : cases) {
    auto [mine, standing] = split_standing(c.output, c.own);
    EXPECT_EQ(mine, c.mine) << c.name;
    EXPECT_EQ(standing, c.standing) << c.name;
  }
}

// Builds the smallest output that can be compared: a plain row followed by an indented row under
// it. Only the indented row carries a value here.
std::string bench(std::string_view plain_status, std::string_view row) {
  return fmt::format("bench\t{}\n\tbench/size\t{}\n", plain_status, row);
}

TEST(OwnFailures, RatchetOnEarlierRuns) {
  const Texts earlier = {bench("FAIL", "FAIL\t700/600"), bench("FAIL", "FAIL\t750/600")};

  // 800 is above both 700 and 750, so it is a regression, and the text quotes 700. The plain bench
  // row was red before and has no value to compare, so it is in current but not in regressions.
  auto rose = compare_rows_with_earlier(bench("FAIL", "FAIL\t800/600"), earlier);
  ASSERT_TRUE(rose);
  EXPECT_TRUE(rose->new_failures.empty());
  EXPECT_EQ(rose->current, (Keys{"row bench", "row bench/size"}));
  EXPECT_EQ(rose->regressions,
            (std::vector<RowRegression>{{"row bench/size", "bench/size rose 700 → 800 (ceiling 600)"}}));
  EXPECT_TRUE(rose->notes.empty());
  EXPECT_EQ(own_row_failures(rose), Keys{"row bench/size"});

  // 650 is below every earlier value. The row is still red, but that gives a note only, and notes
  // never make a failure the change's own.
  auto better = compare_rows_with_earlier(bench("FAIL", "FAIL\t650/600"), earlier);
  ASSERT_TRUE(better);
  EXPECT_TRUE(better->regressions.empty());
  EXPECT_EQ(better->notes, Texts{"bench/size: improved 700 → 650 (ceiling 600)"});
  EXPECT_TRUE(own_row_failures(better).empty());

  // Passed in one earlier run: a new failure, no value comparison.
  const Texts once_green = {bench("FAIL", "FAIL\t700/600"), bench("OK", "OK\t500/600")};
  auto fresh = compare_rows_with_earlier(bench("FAIL", "FAIL\t900/600"), once_green);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->new_failures, (Keys{"row bench", "row bench/size"}));
  EXPECT_TRUE(fresh->regressions.empty() && fresh->notes.empty());

  // A row marked higher-better gets worse by going down.
  auto cov = compare_rows_with_earlier("\tcov\tFAIL\t70.5/80\thigher-better\n",
                                       Texts{"\tcov\tFAIL\t75/80\thigher-better\n"});
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->regressions, (std::vector<RowRegression>{{"row cov", "cov rose 75 → 70.5 (ceiling 80)"}}));

  // A plain FAIL row that heads no indented row is not looked at.
  auto lone = compare_rows_with_earlier("lone\tFAIL\nhead\tOK\n\tsub/x\tOK\n", Texts{"head\tOK\n\tsub/x\tOK\n"});
  ASSERT_TRUE(lone);
  // current holds the rows that were looked at, passing ones too: both of these are OK.
  EXPECT_EQ(lone->current, (Keys{"row head", "row sub/x"}));
  EXPECT_TRUE(lone->new_failures.empty());

  // Nothing to compare.
  EXPECT_FALSE(compare_rows_with_earlier("size\tFAIL\t9/8\n", earlier));
  EXPECT_FALSE(compare_rows_with_earlier(bench("FAIL", "FAIL\t800/600"), {}));
  // One earlier run without an indented row is enough to give up the whole comparison, although
  // the other run has one.
  EXPECT_FALSE(compare_rows_with_earlier(bench("FAIL", "FAIL\t800/600"), Texts{earlier[0], "bench\tFAIL\n"}));
  EXPECT_TRUE(own_row_failures(std::nullopt).empty());

  // Own failures are the new ones and the regressions together; the improved row c stays out.
  RowComparison mixed;
  mixed.new_failures = {"row a"};
  mixed.regressions = {{"row b", "b rose 1 → 2 (ceiling 1)"}};
  mixed.notes = {"c: improved 3 → 2 (ceiling 1)"};
  EXPECT_EQ(own_row_failures(mixed), (Keys{"row a", "row b"}));
}

TEST(OwnFailures, FocusedRowExcerpt) {
  // A failing test next to the failing row means no excerpt, though a failing row alone gives one
  // further down.
  EXPECT_FALSE(focused_row_excerpt("a\tFAIL\nFAIL [ 1s] t\n", nullptr));
  EXPECT_FALSE(focused_row_excerpt("all good\n", nullptr));

  const std::string two = "a\tFAIL\t1\nb\tFAIL\t2\nc\tOK\t3\n";
  Keys only_b = {"row b"};
  Keys neither = {"row z"};
  EXPECT_EQ(focused_row_excerpt(two, &only_b), "b\tFAIL\t2");
  // A focus that matches no failing row is ignored, so the reader gets all failing rows instead of
  // an empty excerpt. Row c passed and is left out either way.
  EXPECT_EQ(focused_row_excerpt(two, &neither), "a\tFAIL\t1\nb\tFAIL\t2");
  EXPECT_EQ(focused_row_excerpt(two, nullptr), "a\tFAIL\t1\nb\tFAIL\t2");

  // Indented rows come under their header line, given once.
  EXPECT_EQ(focused_row_excerpt("group\tOK\n\tgroup/x\tFAIL\t1\n\tgroup/y\tFAIL\t2\r\n", nullptr),
            "group\tOK\n\tgroup/x\tFAIL\t1\n\tgroup/y\tFAIL\t2");

  // At most 60 lines, each at most 400 characters and "…".
  std::string many;
  for (int i = 0; i < 70; ++i) many += fmt::format("r{}\tFAIL\n", i);
  std::string first60 = *focused_row_excerpt(many, nullptr);
  // Sixty lines have 59 breaks between them, as the excerpt does not end with one.
  EXPECT_EQ(std::count(first60.begin(), first60.end(), '\n'), 59);
  EXPECT_TRUE(first60.ends_with("r59\tFAIL"));
  // The start of the row is 7 characters, so 443 more make 450, which is cut to 400 before the
  // mark is added.
  std::string wide = "r\tFAIL\t" + std::string(443, 'x');
  auto cut = focused_row_excerpt(wide + "\n", nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, wide.substr(0, 400) + "…");
  // 7 and 393 make exactly 400, the longest line that is kept whole.
  std::string exact = "r\tFAIL\t" + std::string(393, 'x');
  EXPECT_EQ(focused_row_excerpt(exact, nullptr), exact);
}

// Whether a failure counts against the move, step by step: a settled name,
// a timing row against the target measured beside it (the 50% tolerance,
// both directions), red on the target or not, counted whatever the target
// gives, and the ratchet of a row red on the target too against earlier
// measurements.
TEST(OwnFailures, FailureCounts) {
  // settled names the failures already decided, and settled_counts those of them that count:
  // "t-settled" does, "row settled" does not.
  const Keys settled = {"t-settled", "row settled"}, settled_counts = {"t-settled"};
  // "t-always" is in both sets, which shows that always wins over being red on the target.
  const Keys on_target = {"t-standing", "row lat", "row size", "row cov", "t-always"}, always = {"t-always"};
  const RowTexts beside = {{"settled", "OK\t1/1"}, {"lat", "OK\t20/25"}, {"thr", "OK\t100/100\thigher-better"}};
  const RowTexts now = {{"size", "FAIL\t800/600"}, {"cov", "FAIL\t70/80\thigher-better"}};
  // The second measurement has no size row, and the ratchet then works with the first one alone.
  const std::vector<RowTexts> earlier = {{{"size", "FAIL\t700/600"}, {"cov", "FAIL\t70/80\thigher-better"}},
                                         {{"cov", "FAIL\t65/80\thigher-better"}}};
  struct Case {
    const char* name;
    std::string failure;
    bool timing;
    RowTexts here;
    bool counts;
    Texts failures, notes;
  };
  // The tolerance is a ratio in both directions. Lower is better: 30/20 is 1.5 and passes, 31/20
  // is 1.55 and does not. Higher is better: 100/67 is about 1.49 and passes, 100/66.5 is about
  // 1.504 and does not. A timing row that cannot be read falls through to the target set; "row
  // thr" is not in it, so it counts without a text.
  const std::vector<Case> cases = {
      {"settled, counted", "t-settled", false, {}, true, {}, {}},
      {"settled, not counted: nothing else is looked at", "row settled", true, {{"settled", "FAIL\t99/1"}}, false,
       {}, {}},
      {"not red on the target", "t-new", false, {}, true, {}, {}},
      {"red on the target: standing", "t-standing", false, {}, false, {}, {}},
      {"counted whatever the target gives", "t-always", false, {}, true, {}, {}},
      {"lower is better, 30 against 20: within", "row lat", true, {{"lat", "FAIL\t30/25"}}, false,
       {}, {"lat 20 → 30 on this machine (ceiling 25; within 50%)"}},
      {"lower is better, 31 against 20: worse, red on the target or not", "row lat", true,
       {{"lat", "FAIL\t31/25"}}, true, {"lat 20 → 31 on this machine (ceiling 25; worse by more than 50%)"}, {}},
      {"the switch off: the text is dropped and the target decides", "row lat", false, {{"lat", "FAIL\t31/25"}},
       false, {}, {}},
      {"higher is better, 67 against 100: within", "row thr", true, {{"thr", "FAIL\t67/80\thigher-better"}},
       false, {}, {"thr 100 → 67 on this machine (ceiling 80; within 50%)"}},
      {"higher is better, 66.5 against 100: worse", "row thr", true, {{"thr", "FAIL\t66.5/80\thigher-better"}},
       true, {"thr 100 → 66.5 on this machine (ceiling 80; worse by more than 50%)"}, {}},
      {"a third field other than higher-better is lower-better", "row thr", true, {{"thr", "FAIL\t140/80\tx"}},
       false, {}, {"thr 100 → 140 on this machine (ceiling 80; within 50%)"}},
      {"a row that does not read here is passed over", "row thr", true, {{"thr", "FAIL\tx/80"}}, true, {}, {}},
      {"a row red on the target too that rose", "row size", false, {}, true,
       {"size rose 700 → 800 (ceiling 600)"}, {}},
      {"equal to a reference is no rise, nor an improvement on the first", "row cov", false, {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    FailureCounting counting;
    counting.settled = &settled;
    counting.settled_counts = &settled_counts;
    counting.on_target = &on_target;
    counting.always = &always;
    // The settings point at the case and at the sets above, which must outlive the call.
    counting.here = &c.here;
    counting.beside = &beside;
    counting.timing = c.timing;
    counting.rows = &now;
    counting.earlier = earlier;
    // Fresh for each case, since the call reports its texts through this object.
    FailureCountTexts said;
    EXPECT_EQ(failure_counts(c.failure, counting, said), c.counts) << c.name;
    EXPECT_EQ(said.failures, c.failures) << c.name;
    EXPECT_EQ(said.notes, c.notes) << c.name;
    EXPECT_TRUE(said.improved.empty()) << c.name;
  }
  // A row that beats no earlier value and differs from the first improved.
  const RowTexts better = {{"size", "FAIL\t650/600"}};
  // Only the target set and the ratchet's inputs are given; the settled, always and timing inputs
  // stay at their defaults.
  FailureCounting counting;
  counting.on_target = &on_target;
  counting.rows = &better;
  counting.earlier = earlier;
  FailureCountTexts said;
  EXPECT_FALSE(failure_counts("row size", counting, said));
  // The improvement goes to improved and not to notes, which holds the timing rows within
  // tolerance.
  EXPECT_EQ(said.improved, Texts{"size: improved 700 → 650 (ceiling 600)"});
}

TEST(OwnFailures, NeedsNote) {
  using Record = std::map<std::string, bool, std::less<>>;
  // A need is met when some record has it as true. For the first case lint is false and docs is in
  // no record, so these two are named; build and gen are met in different records.
  const std::vector<Record> records = {{{"build", true}, {"lint", false}}, {{"gen", true}}};
  struct Case {
    std::vector<std::string> needs;
    std::optional<std::string> note;
  } cases[] = {
      {{"build", "lint", "docs"}, "test (needs lint, docs)"},
      {{"build", "gen"}, "test (needs build, gen)"},  // every need met somewhere: all of them
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_note("test", c.needs, records), c.note) << c.needs.size();
}

// The rules the judge hands its list operations: a long tree listing's
// sizes (a sub-tree's "-" gives nothing), a name in neither set, and the
// flow entries whose two times are whole numbers.
TEST(JudgingListRules, TreeSizesNamesInNeitherSetAndFlowEntries) {
  using Sized = std::optional<std::pair<std::string, uint64_t>>;
  // The size is the last word before the tab and the path is all that follows it, so a path may
  // contain spaces. A leading plus is accepted; a line without a tab, without a size or with a
  // letter inside the number gives nothing.
  const std::pair<std::string, Sized> lines[] = {
      {"100644 blob 0123abcd      812\tCargo.toml", Sized{{"Cargo.toml", 812}}},
      {"100644 blob 0123abcd +12\ta b.txt", Sized{{"a b.txt", 12}}},
      {"040000 tree 0123abcd       -\tsrc", std::nullopt},
      {"100644 blob 0123abcd\tshort", std::nullopt},
      {"100644 blob 0123abcd 12 Cargo.toml", std::nullopt},
      {"100644 blob 0123abcd 1x2\tbad", std::nullopt},
  };
  for (const auto& [line, sized] : lines) EXPECT_EQ(ls_tree_size(line), sized) << line;

  EXPECT_TRUE(in_neither(std::string("c"), Keys{"a"}, Keys{"b"}));
  EXPECT_FALSE(in_neither(std::string("b"), Keys{"a"}, Keys{"b"}));

  const auto flow = [](std::string_view text) { return flow_entry(nlohmann::json::parse(text)); };
  EXPECT_EQ(flow(R"({"commit":"abc","landed_at":10,"live_at":25})"), (FlowEntry{"abc", 10, 25}));
  // A commit that is not a string becomes empty and the entry is kept, because only the two times
  // decide whether there is an entry. A missing, negative or fractional time refuses it.
  EXPECT_EQ(flow(R"({"commit":7,"landed_at":10,"live_at":25})"), (FlowEntry{"", 10, 25}));
  EXPECT_EQ(flow(R"({"commit":"abc","landed_at":10})"), std::nullopt);
  EXPECT_EQ(flow(R"({"landed_at":-1,"live_at":25})"), std::nullopt);
  EXPECT_EQ(flow(R"({"landed_at":1.5,"live_at":25})"), std::nullopt);
}

}  // namespace halvorix::core::own_failures_test
