/*
 * Checks how the log of a test run becomes a list of named results, and how the number of bytes
 * cut from a long log is read back. Each test walks a table of inputs through one reader and names
 * the row that fails. The expected results come from three builders, one for each line format,
 * which fix the format's label and leave empty what that format does not give. The cut count is
 * read from a file, so its test writes each text to a temporary path first.
 */
#include "exec/test_results.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exec/cut_count.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::test_results_test {

using Results = std::vector<TestResult>;
using Ms = std::vector<uint64_t>;

// The time is that of the latest attempt and try_ms holds the attempts in order: a failure of 10
// ms followed by a pass of 20 ms gives 20, two tries and {10, 20}. A test run once leaves tries
// and try_ms empty.
TestResult nextest(std::string name, std::string outcome, std::optional<uint64_t> ms = std::nullopt,
                   std::optional<uint32_t> tries = std::nullopt, Ms try_ms = {}) {
  return TestResult{std::move(name), std::move(outcome), "nextest", ms, tries, std::move(try_ms)};
}
TestResult libtest(std::string name, std::string outcome, std::optional<uint64_t> ms = std::nullopt) {
  return TestResult{std::move(name), std::move(outcome), "libtest", ms, std::nullopt, {}};
}
TestResult row(std::string name, std::string outcome) {
  return TestResult{std::move(name), std::move(outcome), "row", std::nullopt, std::nullopt, {}};
}

TEST(TestResults, Durations) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // Fractions of a millisecond round to the nearest, halves upwards: 1.0005s is 1000.5 ms and
  // gives 1001. Negative times become 0, times too large for the type stop at its maximum, and
  // text without the unit s gives nothing.
  const std::vector<Case> cases = {
      {"0.004s", 4},    {">  60.000s", 60000}, {"1.0005s", 1001}, {"0.0005s", 1}, {"   1e3s ", 1000000},
      {"-2s", 0},       {"1e30s", UINT64_MAX},  {"0.004", std::nullopt}, {"abcs", std::nullopt},
      {"s", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_duration_ms(c.text), c.want) << c.text;
}

TEST(TestResults, ReadsLogs) {
  struct Case {
    const char* what;
    std::string log;
    Results want;
  };
  // Results come out sorted by name, not in log order. A FLAKY line can set the number of tries,
  // but its time is not used: after FLAKY 3/3 with 0.4s, the later lines still give 200 ms and
  // {100, 200}. A FAIL seen only after the Summary line leaves a result with an empty outcome and
  // no time. For rows the last line of a name wins, so suite/b ends as a failure.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"nothing known", "compiling\nwarning: x [-Wall]\n", {}},
      {"nextest pass", "        PASS [   0.004s] core tests::a\n", {nextest("core tests::a", "pass", 4)}},
      {"retried into flaky", "FAIL [ 0.010s] t\nTRY 2 PASS [ 0.020s] t\n", {nextest("t", "flaky", 20, 2, {10, 20})}},
      {"retried and still failing", "FAIL [ 1s] t\nTRY 2 FAIL [ 1s] t\n", {nextest("t", "fail", 1000, 2, {1000, 1000})}},
      {"crash and timeout",
       "SIGSEGV [ 0.5s] t\nTIMEOUT [>  60.000s] u\nLEAK-FAIL [ 0.1s] (1/9) v\n",
       {nextest("t", "crash", 500), nextest("u", "timeout", 60000), nextest("v", "fail", 100)}},
      {"unknown status word reads nothing", "SLOW [> 60.000s] t\tPASS\n", {}},
      {"lower case and no brackets", "Pass [0.1s] t\nPASS t\n", {}},
      {"summary only marks flaky",
       "FAIL [ 0.1s] t\nTRY 2 PASS [ 0.2s] t\nSKIP [ 0.3s] s\nSummary [   0.100s] 3 tests run\nFLAKY 2/3 [ 0.3s] t\n"
       "FAIL [ 0.1s] u\n",
       {nextest("s", "skip", 300), nextest("t", "flaky", 200, 2, {100, 200}), nextest("u", "")}},
      {"flaky line outside the summary",
       "FLAKY 3/3 [ 0.4s] t\nPASS [ 0.1s] t\nFAIL [ 0.2s] t\n",
       {nextest("t", "fail", 200, 3, {100, 200})}},
      {"libtest",
       "test a::b ... ok <0.003s>\ntest a::c ... FAILED\ntest a::d ... bench: 10 ns/iter\n"
       "test a::e ... ignored, needs a network\ntest a::f[1] ... ok\ntest g ...ok\n",
       {libtest("a::b", "pass", 3), libtest("a::c", "fail"), libtest("a::e", "skip"), libtest("a::f[1]", "pass")}},
      {"nextest drops libtest", "test a ... ok\nPASS [ 0.1s] b\n", {nextest("b", "pass", 100)}},
      {"rows",
       "suite/b\tPASS\nsuite/a\tPASS\nPASS\tsuite/z\n\t  \tx\tFAIL\nPASS\t\tFAIL\nsuite/b\tFAIL\n",
       {row("suite/a", "pass"), row("suite/b", "fail"), row("x", "fail")}},
      {"both shapes name a test", "PASS [ 0.1s] t\nt\tFAIL\n", {nextest("t", "pass", 100), row("t", "fail")}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_test_results(c.log), c.want) << c.what;
}

TEST(CutCount, ReadsTheEarlierSqueeze) {
  testing::TempDir dir("halvorix-cut");
  const std::string head(kLogKeptHead, 'x');
  // The ellipsis is spelled as its UTF-8 bytes, so the match does not depend on the encoding of
  // this source.
  const std::string prefix = "\n\xE2\x80\xA6 halvorix: ";
  const std::string rest = " bytes of output cut here (a log keeps its first 1 MiB and its last 1 MiB) \xE2\x80\xA6\n";
  struct Case {
    const char* what;
    std::string text;
    uint64_t want;
  };
  // The marker counts only directly after the kept head; one extra byte hides it. A count of
  // 18446744073709551616 is one more than 64 bits can hold and reads as 0, the same as no marker.
  const std::vector<Case> cases = {
      {"short log", "hello", 0},
      {"exactly 1 MiB", head, 0},
      {"marker", head + prefix + "12345" + rest + "tail", 12345},
      {"plus sign", head + prefix + "+12345" + rest, 12345},
      {"minus", head + prefix + "-5" + rest, 0},
      {"letters", head + prefix + "12a45" + rest, 0},
      {"empty count", head + prefix + rest, 0},
      {"overflow", head + prefix + "18446744073709551616" + rest, 0},
      {"one byte late", head + "y" + prefix + "12345" + rest, 0},
      {"separator beyond 512 bytes", head + prefix + std::string(600, '1') + rest, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "log";
    // The stream is a temporary, so it is closed and its bytes are written out before the next
    // line reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_cut_count(path), c.want) << c.what;
  }
  // A missing log counts as uncut and is not an error.
  EXPECT_EQ(read_cut_count(dir.path() / "absent"), 0u);
}

}  // namespace halvorix::exec::test_results_test
