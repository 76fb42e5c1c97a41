#include "core/output_compare.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::output_compare_test {

using Keys = std::set<std::string>;

TEST(OutputCompare, TableRows) {
  // Not rows: a name with a space, a status with a lower-case letter or a
  // digit, an empty status.
  TableRows none = read_table_rows("my size\tFAIL\t1/2\nsize\tFail\t1/2\nsize\tOK2\nsize\t\t1/2\nplain text\n");
  EXPECT_TRUE(none.plain.empty());
  EXPECT_TRUE(none.indented.empty());

  // For one name the first FAIL line counts, else the first line.
  EXPECT_EQ(read_table_rows("size\tOK\t700/800\nsize\tFAIL\t900/800\n").plain.at("size"), "FAIL\t900/800");
  EXPECT_EQ(read_table_rows("size\tFAIL\t900/800\nsize\tOK\t700/800\n").plain.at("size"), "FAIL\t900/800");
  EXPECT_EQ(read_table_rows("size\tFAIL\t1/2\nsize\tFAIL\t3/2\n").plain.at("size"), "FAIL\t1/2");
  EXPECT_EQ(read_table_rows("size\tOK\t1\nsize\tWARN\t2\n").plain.at("size"), "OK\t1");

  // Parents: none before any plain row; the last plain row read.
  TableRows t = read_table_rows(
      "\torphan\tOK\n"
      "a\tOK\n"
      "b\tFAIL\t3\r\n"
      "\tgroup/part\tFAIL\t5\n"
      "\tgroup/part\tOK\t6\n"
      "\tspaced name\tOK\n"
      "\tbad\tok\n");
  EXPECT_EQ(t.indented.at("orphan"), (IndentedRow{std::nullopt, "OK"}));
  EXPECT_EQ(t.indented.at("group/part"), (IndentedRow{"b", "FAIL\t5"}));
  EXPECT_EQ(t.plain.at("b"), "FAIL\t3");
  EXPECT_EQ(t.indented.size(), 3u);
  EXPECT_EQ(indented_row_names("\tgroup/part\tFAIL\t5\n\tspaced name\tOK\n\tx\t9\nplain\tFAIL\n"),
            (Keys{"group/part", "spaced name"}));

  // The value reader trims indented lines and reads them like plain ones.
  RowValues v = read_row_values("\tgroup/part\tFAIL\t5\nsize\tFAIL\t9\nsize\tFAIL\t10\nx y\tFAIL\n");
  EXPECT_EQ(v.at("group/part"), std::vector<std::string>{"FAIL\t5"});
  EXPECT_EQ(v.at("size"), (std::vector<std::string>{"FAIL\t10", "FAIL\t9"}));
  EXPECT_EQ(v.size(), 2u);
}

TEST(OutputCompare, ComparableWhenOnlyOneRunPrintsSubRows) {
  const std::string with_rows = "group\tFAIL\n\tgroup/part\tFAIL\t5\nFAIL [ 1s] core t\n";
  const std::string without = "group\tFAIL\ngroup/part\tFAIL\t5\nFAIL [ 1s] core t\n";
  auto [a, b] = comparable_failure_sets(with_rows, without);
  EXPECT_EQ(a, (Keys{"core t", "row group"}));
  EXPECT_EQ(b, (Keys{"core t", "row group"}));
  auto [m1, m2] = comparable_row_values(with_rows, without);
  EXPECT_FALSE(m1.contains("group/part"));
  EXPECT_FALSE(m2.contains("group/part"));
  EXPECT_TRUE(m1.contains("group") && m2.contains("group"));

  // Both print sub-rows: nothing dropped.
  auto [c, d] = comparable_failure_sets(with_rows, with_rows);
  EXPECT_EQ(c, (Keys{"core t", "row group", "row group/part"}));
  EXPECT_EQ(c, d);
  EXPECT_TRUE(comparable_row_values(with_rows, with_rows).first.contains("group/part"));
}

TEST(OutputCompare, NewlyFailingRows) {
  const std::string before =
      "ok-then-fail\tOK\n"
      "fail-both\tFAIL\n"
      "gone\tFAIL\n"
      "\tsub/ok\tOK\n"
      "\tsub/both\tFAIL\n";
  const std::string after =
      "ok-then-fail\tFAIL\n"
      "fail-both\tFAIL\n"
      "new\tFAIL\t3/2\n"
      "passing\tOK\n"
      "\tsub/ok\tFAIL\n"
      "\tsub/both\tFAIL\n"
      "\tsub/new\tFAIL\n";
  EXPECT_EQ(newly_failing_rows(before, after), (Keys{"row new", "row ok-then-fail", "row sub/new", "row sub/ok"}));
  EXPECT_EQ(newly_failing_rows(after, before), Keys{"row gone"});
}

}  // namespace halvorix::core::output_compare_test
