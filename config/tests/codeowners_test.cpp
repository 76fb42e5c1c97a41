/*
 * Pins the reading of a CODEOWNERS file and the lookup of a path's owners. Lines are split into a
 * pattern and its owners, parse_codeowners collects them in file order, and codeowners_for_path
 * takes the owners of the last rule that matches. The glob matcher and the login test are also
 * checked on their own.
 */
#include "config/codeowners.hpp"

#include <gtest/gtest.h>

namespace codeowners_test {

using namespace halvorix::config;
using Names = std::vector<std::string>;

TEST(Codeowners, LinesSplitAtTheirCommentAndWhiteSpace) {
  auto line = split_codeowners_line("a.txt  @x #y");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, "a.txt");
  EXPECT_EQ(line->second, (Names{"@x"}));
  // A `#` starts a comment only after white space; inside a word it belongs to the owner.
  line = split_codeowners_line("a.txt @x#y");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->second, (Names{"@x#y"}));
  // A no-break space counts as white space too, so this line is blank and yields no entry.
  EXPECT_FALSE(split_codeowners_line(" \t\u00a0 "));
  line = split_codeowners_line("docs/\u3000@a\t@b");  // an ideographic space between words
  ASSERT_TRUE(line);
  EXPECT_EQ(line->second, (Names{"@a", "@b"}));
}

TEST(Codeowners, GlobMatchesByBytes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"docs/**", "docs/a/b/c.md", true},  {"docs/**", "docs/", true},         {"docs/**", "docsx/a", false},
      {"**/name", "name", true},           {"**/name", "a/b/name", true},      {"**/name", "a/namex", false},
      {"**/name", "a/xname", false},       {"*.md", "README.md", true},        {"*.md", "d/README.md", false},
      {"d/*.md", "d/e/x.md", false},       {"a?c", "abc", true},               {"a?c", "a/c", false},
      {"?", "\xc3", true},                 {"??", "\xc3\xa9", true},           {"", "", true},
      {"", "a", false},                    {"A.md", "a.md", false},            {"a**", "a/b/c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(codeowners_glob_match(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

TEST(Codeowners, LoginsArePersonsOnly) {
  // Case is ignored for logins. An owner with a slash is a team, so its last part never stands for
  // a person, and a name without `@` does not count.
  EXPECT_TRUE(login_among_owners({"@org/alice", "@Alice"}, "aLICE"));
  EXPECT_FALSE(login_among_owners({"@org/alice"}, "alice"));
  EXPECT_FALSE(login_among_owners({"alice"}, "alice"));
  EXPECT_FALSE(login_among_owners({}, "alice"));
}

TEST(Codeowners, TheLastMatchingRuleOwnsAPath) {
  EXPECT_TRUE(parse_codeowners("# only comments\n\n   \n#x y\n").empty());
  const auto rules = parse_codeowners("*.md @docs\r\ndocs/ @d\n/build/ @b\n/src/*.rs @rs\nsrc/** @all\n");
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0], (CodeownersEntry{"*.md", {"@docs"}}));
  struct Case {
    const char* path;
    Names owners;
  };
  const Case cases[] = {
      {"README.md", {"@docs"}},  {"guide/intro.md", {"@docs"}}, {"README.mdx", {}},
      {"a/docs/x.txt", {"@d"}},  {"docs", {}},                  {"build/out.log", {"@b"}},
      {"build/a/b", {"@b"}},     {"src/build/x", {"@all"}},     {"build", {}},
      {"src/lib.rs", {"@all"}},  {"src/a/b.rs", {"@all"}},
  };
  for (const Case& c : cases) EXPECT_EQ(codeowners_for_path(rules, c.path), c.owners) << c.path;

  const auto anchored = parse_codeowners("/src/*.rs @rs\n");
  EXPECT_EQ(codeowners_for_path(anchored, "src/lib.rs"), (Names{"@rs"}));
  EXPECT_EQ(codeowners_for_path(anchored, "src/a/b.rs"), Names{});

  const auto later = parse_codeowners("* @a\n/ci/ @b\n");
  EXPECT_EQ(codeowners_for_path(later, "ci/run.sh"), (Names{"@b"}));
  const auto emptied = parse_codeowners("* @a\n/ci/\n///\n");
  EXPECT_EQ(codeowners_for_path(emptied, "ci/run.sh"), Names{});  // a rule without owners takes the path away
  EXPECT_EQ(codeowners_for_path(emptied, "x"), (Names{"@a"}));     // slashes alone match nothing
}

}  // namespace codeowners_test
