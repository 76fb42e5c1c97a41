/*
 * Checks how test results are read from mixed output, matched by name, and kept as JSON.
 * per_test_results merges the runner's bracketed lines with the harness's "test ... ok" lines into
 * one row per test, in order of first sight. The other functions turn labels into names, word the
 * earlier runs and read or write the records.
 */
#include "core/per_test.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::per_test_test {

using S = TestStatus;
using Row = halvorix::core::Test;

TEST(PerTest, ResultsOfRunnerAndHarnessLines) {
  constexpr std::string_view output =
      "        SKIP [   0.000s] zazo a::skipped_then_passed\n"
      "        FAIL [   1.250s] (1/4) zazo b::failed_then_passed\n"
      "       FLAKY 2/3 [   0.500s] zazo c::flaky\n"
      "        PASS [   0.010s] zazo a::skipped_then_passed\n"
      "        PASS [   0.020s] zazo b::failed_then_passed\n"
      "     SIGSEGV [   0.030s] zazo d::crashed\n"
      "     Sigsegv [   0.030s] zazo e::not_a_status\n"
      "test b::failed_then_passed ... FAILED\n"
      "test f::harness_only ... ok, 2 passed <0.25s>\n"
      "test g::trailing ... ok,\n"
      "test h::ignored ... ignored\n"
      "test i::timed ... FAILED <x.ys>\n";
  // A pass replaces an earlier skip but not an earlier fail, and the time of the first line stays:
  // 0.0 and 1.25. FLAKY ends as a pass and SIGSEGV as a fail. The harness line for b adds no
  // second row, because the runner has reported that test with its binary in front. "ok," with
  // nothing after it is no result, and an unreadable time leaves the result without one.
  const std::vector<Row> want = {
      {"zazo a::skipped_then_passed", S::pass, 0.0}, {"zazo b::failed_then_passed", S::fail, 1.25},
      {"zazo c::flaky", S::pass, 0.5},               {"zazo d::crashed", S::fail, 0.03},
      {"f::harness_only", S::pass, std::nullopt},    {"h::ignored", S::skip, std::nullopt},
      {"i::timed", S::fail, std::nullopt}};
  EXPECT_EQ(per_test_results(output), want);
  // The harness's time is read when the word is followed by its time alone.
  EXPECT_EQ(per_test_results("test j ... ok <1.5s>\n"), (std::vector<Row>{{"j", S::pass, 1.5}}));
  EXPECT_TRUE(per_test_results("").empty());
}

TEST(PerTest, NamesMatchAndLabelsGiveNames) {
  EXPECT_TRUE(test_names_match("zazo merge::tests::x", "merge::tests::x"));
  EXPECT_TRUE(test_names_match(" a::b ", "a::b"));
  // What is left out in front may only be whole words, so "merge" does not match the end of
  // "amerge".
  EXPECT_TRUE(test_names_match("bin a b", "a b"));
  // An empty name matches nothing, although it is the end of every string.
  EXPECT_FALSE(test_names_match("zazo merge::tests::x", ""));
  EXPECT_FALSE(test_names_match("zazo xmerge::tests::x", "merge::tests::x::y"));
  EXPECT_FALSE(test_names_match("zazo amerge", "merge"));

  const std::string output = "size\tFAIL\t812/700\n        FAIL [ 0.1s] bin t::x\n";
  // The value is cut from a label, and "other" gives a name even though the output does not show
  // it. Repeats and the empty label add nothing.
  EXPECT_EQ(per_test_rows_since(output, {"size 812/700", "bin t::x", "  other 1/2", "row size", "size 812/700", ""}),
            (std::vector<std::string>{"size", "bin t::x", "other"}));
  EXPECT_EQ(per_test_rows_since(std::nullopt, {"  lone 3/4", "row  spaced"}), (std::vector<std::string>{"lone"}));
}

TEST(PerTest, PriorWordsAndRecordForms) {
  EXPECT_EQ(describe_prior_runs({5, 0}), "passed 5/5 before; first failure here");
  EXPECT_EQ(describe_prior_runs({9, 2}), "failed 2 of 9 before");
  // With zero runs the count of fails is not looked at.
  EXPECT_EQ(describe_prior_runs({0, 3}), "no earlier runs");

  EXPECT_EQ(write_test({"a", S::fail, std::nullopt}), R"({"name":"a","status":"fail"})");
  EXPECT_EQ(write_test({"a", S::skip, 0.5}), R"({"name":"a","status":"skip","secs":0.5})");
  // A null time reads as no time, fields may come in any order, and an unknown one is passed over.
  EXPECT_EQ(*read_test(R"({"secs":null,"status":"pass","name":"b","x":1})"), (Row{"b", S::pass, std::nullopt}));
  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"name":"a"})", "missing field `status`"},
      {R"({"name":"a","status":"Pass"})", "unknown variant `Pass`, expected one of `skip`, `pass`, `fail`"},
      {R"({"name":"a","name":"b","status":"pass"})", "duplicate field `name`"},
      {R"({"runs":1})", "missing field `fails`"},
  };
  for (const Bad& b : bad) {
    // The error is taken without a check, so each text in the table has to be one that its reader
    // refuses.
    auto got = std::string_view(b.json).contains("runs") ? read_prior(b.json).error().message()
                                                           : read_test(b.json).error().message();
    // Only the start is compared, so the message may go on after it.
    EXPECT_TRUE(got.starts_with(b.message)) << b.json << " => " << got;
  }
  EXPECT_EQ(write_prior({3, 1}), R"({"runs":3,"fails":1})");
  EXPECT_EQ(*read_prior(R"({"fails":1,"runs":3})"), (Prior{3, 1}));
}

}  // namespace halvorix::core::per_test_test
