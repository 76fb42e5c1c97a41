#include "daemon/service/judging/check_selections.hpp"

#include <gtest/gtest.h>

#include <map>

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

// Once the move is red: only `always` checks go on (every check with
// `complete_red`), never one decided, nor one a failed or stopped need
// holds back; in the order of `needs` and `after`.
TEST(CheckSelections, TheChecksThatStillRunOnceTheMoveIsRed) {
  auto check = [](std::vector<std::string> needs, bool always, std::vector<std::string> after = {}) {
    config::Check c;
    c.run = "true";
    c.needs = std::move(needs);
    c.after = std::move(after);
    c.always = always;
    return c;
  };
  config::BranchFile file;
  file.checks = {{"bad", check({}, false)},
                 {"lint", check({}, false)},
                 {"after_bad", check({}, true, {"bad"})},
                 {"needs_bad", check({"bad"}, true)},
                 {"needs_lint", check({"lint"}, true)},
                 {"needs_plain", check({"plain"}, true)},
                 {"plain", check({}, false)},
                 {"report", check({"after_bad"}, true)}};
  const std::map<std::string, bool> decided{{"bad", false}, {"lint", true}};
  EXPECT_EQ(checks_still_running(file, decided, false),
            (std::vector<std::string>{"after_bad", "needs_lint", "report"}));
  EXPECT_EQ(checks_still_running(file, decided, true),
            (std::vector<std::string>{"plain", "after_bad", "needs_lint", "needs_plain", "report"}));
  // A cycle orders nothing.
  file.checks["lint"].needs = {"needs_lint"};
  EXPECT_TRUE(checks_still_running(file, {}, true).empty());
}

}  // namespace
}  // namespace halvorix::daemon
