#include "daemon/service/judging/check_selections.hpp"

#include <gtest/gtest.h>

namespace halvorix::daemon {
namespace {

TEST(CheckSelections, APathIsSelectedByTheChecksPatterns) {
  config::Check check;
  const std::vector<std::string> paths{"src/a.rs", "ceilings/speed.tsv", "docs/x.md", "ceilings/old/y.tsv"};
  // A check with no path patterns selects no paths.
  auto none = paths_for_check(check, paths);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  check.rules = {"ceilings/**", "docs/*.md"};
  auto some = paths_for_check(check, paths);
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(*some, (std::vector<std::string>{"ceilings/speed.tsv", "docs/x.md", "ceilings/old/y.tsv"}));
  check.rules = {"ok/**", "[a"};
  auto bad = paths_for_check(check, paths);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("`[a` is not a path glob"), std::string::npos) << bad.error().to_string();
}

}  // namespace
}  // namespace halvorix::daemon
