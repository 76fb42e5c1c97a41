/*
 * Checks how a path gets its way of being settled, and how worktree files are read, written and
 * removed. settle_class tries the one-shot takes, then the merge policy, then a declared driver,
 * then the regenerate rules, and ends at Unruled. rules_classifier wraps the same decision around
 * a callback that supplies a path's attribute. The file helpers are tried on paths that lead
 * through symbolic links, which they must refuse.
 */
#include "zazo/settle_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/git_repo.hpp"
#include "zazo/worktree_files.hpp"

namespace halvorix::zazo_settle_rules_test {

using namespace halvorix::zazo;

TEST(PathGlob, StarsWithinAndAcrossParts) {
  struct Case {
    std::string glob, path;
    bool want;
  } cases[] = {
      {"*.lock", "Cargo.lock", true},        {"*.lock", "sub/Cargo.lock", false},
      {"**/*.lock", "sub/dir/Cargo.lock", true}, {"**/*.lock", "Cargo.lock", true},
      {"gen/**", "gen/a/b.json", true},      {"gen/**", "generated/a", false},
      {"docs/*/index.md", "docs/a/index.md", true}, {"docs/*/index.md", "docs/a/b/index.md", false},
      {"a?c", "abc", true},                  {"a?c", "a/c", false},
      {"exact.txt", "exact.txt", true},      {"exact.txt", "exact.txt2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_glob_matches(c.glob, c.path), c.want) << c.glob << " " << c.path;
}

TEST(SettleClass, PolicyBeforeDriverBeforeRegenerate) {
  SettleRules rules;
  // pinned.txt is ruled three times, here as ours, then as target and by *.txt as union. The
  // one-shot entry wins.
  rules.one_shot = {{"pinned.txt", PolicyTake::ours}};
  rules.merge_policy = {{"pinned.txt", PolicyTake::target},
                        {"*.txt", PolicyTake::union_lines},
                        {"*.gen", PolicyTake::regenerate},
                        {"*.orphan", PolicyTake::regenerate}};
  // A regenerate policy needs a rule here to act on. x.gen has one; x.orphan has the policy but no
  // rule and ends as Unruled.
  rules.regenerate = {{"*.gen", "*.data"}};
  rules.drivers = {"declared"};
  struct Case {
    std::string path;
    std::optional<std::string> attr;
    SettleClass want;
  } cases[] = {
      {"pinned.txt", std::nullopt, SettleClass::PolicyOurs},
      {"notes.txt", "declared", SettleClass::PolicyUnion},
      {"x.gen", std::nullopt, SettleClass::RegenerateRule},
      {"x.orphan", std::nullopt, SettleClass::Unruled},
      {"x.data", "declared", SettleClass::DeclaredDriver},
      {"x.data", "undeclared", SettleClass::RegenerateRule},
      {"x.other", "undeclared", SettleClass::Unruled},
  };
  for (const auto& c : cases) EXPECT_EQ(settle_class(rules, c.path, c.attr), c.want) << c.path;

  // The attribute is looked up only when the repo declares a driver.
  int lookups = 0;
  auto counting = [&](const std::string&) -> std::optional<std::string> {
    ++lookups;
    return "declared";
  };
  EXPECT_EQ(rules_classifier(rules, counting)("y.data"), SettleClass::DeclaredDriver);
  EXPECT_EQ(lookups, 1);
  // The callback would still answer "declared", so the new class comes from the empty driver list
  // alone, and the count of 1 shows it was not asked.
  rules.drivers.clear();
  EXPECT_EQ(rules_classifier(rules, counting)("y.data"), SettleClass::RegenerateRule);
  EXPECT_EQ(lookups, 1);
}

TEST(WorktreeFiles, LinksAreNeverFollowed) {
  testing::GitTempDir root, outside;
  std::filesystem::create_directories(root.path() / "dir");
  std::ofstream(outside.path() / "secret") << "secret\n";
  std::filesystem::create_directory_symlink(outside.path(), root.path() / "link");
  // One link stands in the middle of a path and this one at its end; both positions must be
  // refused.
  std::filesystem::create_symlink(outside.path() / "secret", root.path() / "dir" / "file-link");

  EXPECT_FALSE(write_worktree_file(root.path(), "link/secret", "overwritten\n"));
  EXPECT_FALSE(write_worktree_file(root.path(), "dir/file-link", "overwritten\n"));
  EXPECT_FALSE(read_worktree_file(root.path(), "link/secret"));
  EXPECT_FALSE(read_worktree_file(root.path(), "dir/file-link"));
  // The detour through dir/.. must not hide the link.
  EXPECT_FALSE(read_worktree_file(root.path(), "dir/../link/secret"));
  EXPECT_FALSE(remove_worktree_file(root.path(), "link/secret"));
  std::ifstream in(outside.path() / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret\n");

  // An ordinary file in the same folder works, so the refusals above are due to the links.
  ASSERT_TRUE(write_worktree_file(root.path(), "dir/ok.txt", "fine\n"));
  EXPECT_EQ(read_worktree_file(root.path(), "dir/ok.txt"), "fine\n");
  EXPECT_TRUE(remove_worktree_file(root.path(), "dir/ok.txt"));
  // A folder is not a file and gives no content.
  EXPECT_FALSE(read_worktree_file(root.path(), "dir"));
}

}  // namespace halvorix::zazo_settle_rules_test
