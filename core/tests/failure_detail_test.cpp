#include "core/failure_detail.hpp"

#include <gtest/gtest.h>

#include "core/text_helpers.hpp"

namespace halvorix::core::failure_detail_test {

using Lines = std::vector<std::string>;

Lines picked(std::string_view output, std::string_view failure) {
  const auto lines = output_lines(output);
  Lines out;
  for (size_t i : failure_detail_lines(lines, failure)) out.emplace_back(lines[i]);
  return out;
}

// A test runner's log: a status line per test, a captured-output section
// per failure, a plain harness's lines and the summary.
constexpr std::string_view kRunner =
    "        PASS [   0.010s] zazo merge::tests::clean\n"
    "        FAIL [   0.020s] zazo merge::tests::conflict\n"
    "--- STDOUT:              zazo merge::tests::conflict ---\n"
    "running 1 test\n"
    "thread 'merge::tests::conflict' panicked at src/merge.rs:10:5\n"
    "        PASS [   0.030s] zazo other::works\n"
    "test merge::tests::conflict ... FAILED\n"
    "---- merge::tests::conflict stdout ----\n"
    "left: 1, right: 2\n"
    "failures:\n"
    "     Summary [   0.100s] 3 tests run: 2 passed, 1 failed\n";

TEST(FailureDetail, TestLinesSectionsAndStops) {
  EXPECT_EQ(picked(kRunner, "zazo merge::tests::conflict"),
            (Lines{"        FAIL [   0.020s] zazo merge::tests::conflict",
                   "--- STDOUT:              zazo merge::tests::conflict ---", "running 1 test",
                   "thread 'merge::tests::conflict' panicked at src/merge.rs:10:5",
                   "test merge::tests::conflict ... FAILED", "---- merge::tests::conflict stdout ----",
                   "left: 1, right: 2"}));
  // A header is a one-word failure's section when the word is among its
  // words; a "---- " header naming only the path takes a two-word failure
  // by its last word, and no failure whose words it lacks.
  EXPECT_EQ(picked(kRunner, "other::works"), Lines{});
  EXPECT_EQ(picked(kRunner, "bin merge::tests::conflict"),
            (Lines{"test merge::tests::conflict ... FAILED", "---- merge::tests::conflict stdout ----",
                   "left: 1, right: 2"}));
  // A section that runs to the end takes every line to the end.
  EXPECT_EQ(picked("x\n--- a ---\none\ntwo", "a"), (Lines{"--- a ---", "one", "two"}));
}

TEST(FailureDetail, RowsAndAdvisories) {
  constexpr std::string_view table =
      "size\tFAIL\t812/700\n"
      "size/linux\tFAIL\t1/2\n"
      "size/linux/x\tok\n"
      "bench/a\tFAIL\n"
      "bench\tFAIL\n"
      "bench/a/deep\tFAIL\n"
      "size\n";
  EXPECT_EQ(picked(table, "row size"), (Lines{"size\tFAIL\t812/700", "size/linux\tFAIL\t1/2", "size/linux/x\tok"}));
  EXPECT_EQ(picked(table, "row bench/a"), (Lines{"bench/a\tFAIL", "bench\tFAIL"}));

  constexpr std::string_view audit =
      "error[vulnerability]: a bad crate\n"
      "    \u250c\u2500 Cargo.lock:12:1\n"
      "    \u2502\n"
      "    \u251c ID: RUSTSEC-2024-0001\n"
      "    \u251c Advisory: https://example.invalid\n"
      "warning[unmaintained]: old\n"
      "    \u251c ID: RUSTSEC-2024-0002\n"
      "error[vulnerability]: again\n"
      "    = ID: RUSTSEC-2024-0001\n";
  const auto lines = output_lines(audit);
  EXPECT_EQ(failure_detail_lines(lines, "advisory RUSTSEC-2024-0001"), (std::vector<size_t>{0, 1, 2, 3, 4, 7, 8}));
  EXPECT_EQ(failure_detail_lines(lines, "advisory RUSTSEC-1999-9999"), std::vector<size_t>{});
}

TEST(FailureDetail, DetailsOfEveryFailingItem) {
  constexpr std::string_view output =
      "error[vulnerability]: a bad crate\n"
      "    \u2502 ID: RUSTSEC-2024-0001\n"
      "warning[done]: the audit is over\n"
      "\tgroup/part\tFAIL\t9/8\n"
      "        FAIL [   0.020s] zazo t::x\n"
      "see t::x above\n";
  const auto details = failure_details(output);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0], (FailureDetail{"group part 9/8", "group/part", {"\tgroup/part\tFAIL\t9/8"}}));
  EXPECT_EQ(details[1].name, "advisory RUSTSEC-2024-0001");
  EXPECT_EQ(details[1].lines, (Lines{"error[vulnerability]: a bad crate", "    \u2502 ID: RUSTSEC-2024-0001"}));
  EXPECT_EQ(details[2].lines, Lines{"        FAIL [   0.020s] zazo t::x"});
  // A failure none of whose lines is picked (a retried runner line is not a
  // "FAIL [" line) falls back to the lines that hold its name.
  EXPECT_EQ(failure_details("  TRY 1 FAIL [   0.5s] t::w\nok\nnote: t::w flaked\n"),
            (std::vector<FailureDetail>{{"t::w", "t::w", {"  TRY 1 FAIL [   0.5s] t::w", "note: t::w flaked"}}}));
  EXPECT_EQ(row_name("row a/b"), "a/b");
  EXPECT_EQ(row_name("rows"), "rows");
}

}  // namespace halvorix::core::failure_detail_test
