/*
 * Checks the readers that turn the raw text of a check into failing test names, table rows, a
 * short excerpt, passed names and a count of tests run. They work on plain lines, so the cases mix
 * runner lines, plain harness lines, advisories and tab-separated tables. Failure names and rows
 * share the "row " prefix for table entries, while the excerpt picks lines by marks and build
 * noise.
 */
#include "core/check_output.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace halvorix::core::check_output_test {

using Ids = std::set<std::string>;

TEST(CheckOutput, FailureIdentifiers) {
  struct Case {
    const char* name;
    std::string text;
    Ids want;
  };
  // The last status of a name decides, so a FAIL followed by a passing retry leaves nothing, and
  // the reverse order leaves the name. A plain harness line counts only when no runner line ends
  // in the same test name. An advisory belongs to the nearest header above it: a warning header
  // cancels the earlier error. The (1/2) counter is not part of a name.
  const std::vector<Case> cases = {
      {"runner pass and fail", "  PASS [   0.010s] (1/2) core a\n  FAIL [   0.200s] (2/2) core b\n", {"core b"}},
      {"retry that passed", "TRY 1 FAIL [ 0.1s] core t\nTRY 2 PASS [ 0.1s] core t\n", {}},
      {"retry that failed last", "TRY 1 PASS [ 0.1s] core t\nTRY 2 FAIL [ 0.1s] core t\n", {"core t"}},
      {"other failure and pass words",
       "SIGSEGV [ 0.1s] core c\nTIMEOUT [ 60s] core slow\nFLAKY 2/3 [ 0.5s] core f\nLEAK [ 1s] core l\n",
       {"core c", "core slow"}},
      {"lower-case status is no runner line", "Fail [ 0.1s] core t\n", {}},
      {"runner line without a name", "FAIL [ 0.1s] (1/2)\n", {}},
      {"plain harness alone", "test tests::p ... FAILED\n", {"tests::p"}},
      {"plain harness named by a runner line", "PASS [ 0.1s] core tests::p\ntest tests::p ... FAILED\n", {}},
      {"plain harness under a two-word binary", "PASS [ 0.1s] my bin tests::p\ntest tests::p ... FAILED\n", {}},
      {"advisory after an error header", "error[vulnerability]: x\n│ ID: RUSTSEC-2023-0001\n",
       {"advisory RUSTSEC-2023-0001"}},
      {"advisory after a warning header", "error[a]\nwarning[unmaintained]: x\n│ ID: RUSTSEC-2023-0001\n", {}},
      {"advisory id with a space", "error[a]\n├ ID: A B\n", {}},
      {"table rows", "size\tFAIL\t812/700\nmy size\tFAIL\t1/2\ntime\tOK\t1/2\n", {"row size"}},
      {"carriage returns", "FAIL [ 0.1s] core a\r\nPASS [ 0.1s] core b\r\n", {"core a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_test_output(c.text), c.want) << c.name;
}

TEST(CheckOutput, OutputRows) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<OutputRow> want;
  };
  // Each row pairs an identifier with a label. In the label, slashes become spaces, and the value
  // is added only when it looks like number/number: 812/700 is kept, "big" is not. Indented rows
  // come before the others, and a group is dropped once one of its parts is listed. Row a/b and
  // test "a b" share the label "a b", so only the row stays.
  const std::vector<Case> cases = {
      {"value suffix", "size\tFAIL\t812/700\n", {{"row size", "size 812/700"}}},
      {"value not a limit", "size\tFAIL\tbig\n", {{"row size", "size"}}},
      {"name with a space", "my size\tFAIL\t1/2\n", {}},
      {"indented rows first, their group left out",
       "other\tFAIL\ngroup\tFAIL\t3/2\n\tgroup/part\tFAIL\t 5 / 4 \n",
       {{"row group/part", "group part 5 / 4"}, {"row other", "other"}}},
      {"every group of a nested name",
       "suite\tFAIL\nsuite/group\tFAIL\n\tsuite/group/part\tFAIL\t1/0\nx\tFAIL\n",
       {{"row suite/group/part", "suite group part 1/0"}, {"row x", "x"}}},
      {"tests after rows, one row per label",
       "FAIL [ 1s] a b\n\ta/b\tFAIL\nFAIL [ 1s] zed\n",
       {{"row a/b", "a b"}, {"zed", "zed"}}},
      {"indented row that passed", "\tgroup/part\tOK\t1/2\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_output_rows(c.text), c.want) << c.name;
  // Gives the labels alone, rows before tests.
  EXPECT_EQ(parsed_output_rows("size\tFAIL\t1/2\nFAIL [ 1s] t\n"), (std::vector<std::string>{"size 1/2", "t"}));
}

// Covers from up to but not including to. The default SIZE_MAX marks match no line, since i stays
// below to. A marked line keeps its number, so the expected windows can be read off directly.
std::string numbered(size_t from, size_t to, size_t mark_a = SIZE_MAX, size_t mark_b = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < to; ++i)
    out += (i == mark_a || i == mark_b) ? fmt::format("error: at {}\n", i) : fmt::format("line {}\n", i);
  return out;
}

TEST(CheckOutput, Excerpt) {
  // No mark: the last 60 lines that are not build noise.
  std::string quiet = "   Compiling core v0.1\n" + numbered(0, 70) + "    Finished release\n";
  std::string want;
  for (size_t i = 10; i < 70; ++i) want += fmt::format("{}line {}", i > 10 ? "\n" : "", i);
  EXPECT_EQ(output_excerpt(quiet), want);

  // A mark on the first kept line selects it and the next one.
  EXPECT_EQ(output_excerpt("Compiling x\nerror: boom\nnext\nthird\nfourth\n"), "error: boom\nnext");

  // Two marks far apart: two windows and one "…" between them.
  EXPECT_EQ(output_excerpt(numbered(0, 30, 5, 20)),
            "line 3\nline 4\nerror: at 5\nline 6\n…\nline 18\nline 19\nerror: at 20\nline 21");

  // Other marks: a panic, an assertion, a test result, a failing table row.
  EXPECT_EQ(output_excerpt("a\nb\nc\nthread 'x' panicked at src/a.rs\nd\ne\nf\n"),
            "b\nc\nthread 'x' panicked at src/a.rs\nd");
  // Blanks around the marked line do not stop the match and are kept in the excerpt; x is dropped
  // because it stands three lines above.
  EXPECT_EQ(output_excerpt("x\ny\nz\n  Assertion failed  \nw\n"), "y\nz\n  Assertion failed  \nw");
  EXPECT_EQ(output_excerpt("a\nb\nc\nsize\t812/700 FAIL  \n"), "b\nc\nsize\t812/700 FAIL  ");
  // A noise line between two kept lines counts as a gap.
  EXPECT_EQ(output_excerpt("error: one\n  Compiling z\nerror: two\n"), "error: one\n…\nerror: two");

  // Many marks: only the last 60 pieces.
  std::string marks;
  for (int i = 0; i < 100; ++i) marks += fmt::format("error: {}\n", i);
  std::string tail = output_excerpt(marks);
  // Of the 100 adjacent marks, 40 to 99 are the last 60.
  EXPECT_TRUE(tail.starts_with("error: 40\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("\nerror: 99"));

  // Leading blanks are ignored but case matters, so a program's own lower-case "compiling" is
  // kept.
  EXPECT_TRUE(is_build_noise("   Compiling foo v1"));
  EXPECT_TRUE(is_build_noise("info: downloading component 'rustc'"));
  EXPECT_FALSE(is_build_noise("compiling foo"));
}

TEST(CheckOutput, PassedTestsAndSummary) {
  // A FLAKY test is not listed as passed, and an unclosed counter yields no name. The two lines
  // for tests::a give one name, with or without the (3/10) counter.
  EXPECT_EQ(passed_test_names("  PASS [   0.100s] (3/10) core tests::a\n"
                              "FLAKY 2/2 [ 0.1s] core tests::b\n"
                              "PASS [ 0.1s] (no close\n"
                              "PASS [ 0.1s] core tests::a\n"),
            Ids{"core tests::a"});

  struct Case {
    const char* name;
    std::string text;
    std::optional<uint64_t> want;
  };
  // The number is looked for after the closing bracket, and a Summary line without a usable one
  // passes the search on to the next. 18446744073709551616 is one more than uint64_t can hold, so
  // it is passed over instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"summary line", "  Summary [   1.200s] 120 tests run: 120 passed\n", 120},
      {"first number wins after a non-number", "Summary [ 1s] many tests\nSummary [ 2s] 7 tests\n", 7},
      {"plus sign", "Summary [ 1s] +5 tests\n", 5},
      {"minus sign and overflow passed over",
       "Summary [ 1s] -5 tests\nSummary [ 1s] 18446744073709551616 tests\n", std::nullopt},
      {"largest value", "Summary [ 1s] 18446744073709551615\n", UINT64_MAX},
      {"no summary", "all good\n", std::nullopt},
      {"no bracket close", "Summary [ 1s 4 tests\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tests_run_from_summary(c.text), c.want) << c.name;
}

}  // namespace halvorix::core::check_output_test
