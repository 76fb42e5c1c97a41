/*
 * Pins how path globs match under two separator settings, which patterns fail to compile, and how
 * alone_reason turns labels and paths into a reason text. The `paths` of an Alone are globs too,
 * so the last test checks that a bad one is reported by name with the glob compiler's message as
 * the root.
 */
#include "config/alone.hpp"

#include <gtest/gtest.h>

#include "config/glob.hpp"

namespace alone_test {

using halvorix::config::Alone;
using halvorix::config::alone_reason;
using halvorix::config::check_alone_paths;
using halvorix::config::Glob;
using halvorix::config::GlobOptions;

using Strings = std::vector<std::string>;

TEST(Glob, DefaultAndLiteralSeparator) {
  struct Case {
    const char* glob;
    const char* path;
    bool plain;    // default settings: `*` crosses "/"
    bool literal;  // `*` stays within one part
  };
  const Case cases[] = {
      {"migrations/*", "migrations/2024/01.sql", true, false},
      {"migrations/*", "migrations/01.sql", true, true},
      {"*.sql", "db/01.sql", true, false},
      {"**/*.sql", "01.sql", true, true},
      {"**/*.sql", "a/b/01.sql", true, true},
      {"docs/**", "docs/a/b.md", true, true},
      {"a?c", "a/c", true, false},
      {"[ab].txt", "b.txt", true, true},
      {"[!ab].txt", "c.txt", true, true},
      {"[a-c]x", "dx", false, false},
      {"{src,lib}/*.rs", "lib/x.rs", true, true},
      {"a.b", "axb", false, false},
      {"\\*", "*", true, true},
      {"(x)+", "(x)+", true, true},
  };
  for (const auto& c : cases) {
    auto plain = Glob::compile(c.glob);
    auto literal = Glob::compile(c.glob, GlobOptions{.literal_separator = true});
    // Must stop the test on failure, because the next lines dereference both results.
    ASSERT_TRUE(plain && literal) << c.glob;
    EXPECT_EQ(plain->matches(c.path), c.plain) << c.glob << " ~ " << c.path;
    EXPECT_EQ(literal->matches(c.path), c.literal) << c.glob << " ~ " << c.path << " (literal)";
  }
}

TEST(Glob, Faults) {
  // In order: open class, open braces, stray closing brace, nested braces, trailing backslash,
  // reversed range.
  for (const char* bad : {"[ab", "{a,b", "a}", "{a,{b}}", "x\\", "[z-a]"})
    EXPECT_FALSE(Glob::compile(bad)) << bad;
}

TEST(Alone, Reasons) {
  Alone none;
  Alone rules{.labels = {"db-migration"}, .paths = {"migrations/*"}};
  struct Case {
    const Alone* alone;
    Strings labels;
    Strings paths;
    std::optional<std::string> reason;
  };
  // The label `alone` counts even with no rules. Labels match whole and by case, and a label is
  // given as the reason before a path.
  const Case cases[] = {
      {&none, {"x", "alone"}, {}, "labelled `alone`"},
      {&none, {"Alone"}, {"migrations/a.sql"}, std::nullopt},
      {&rules, {"db-migration"}, {}, "labelled `db-migration`"},
      {&rules, {"db-migration2"}, {}, std::nullopt},
      {&rules, {}, {"src/a.rs", "migrations/2024/01.sql"}, "it touches `migrations/2024/01.sql`"},
      {&rules, {"db-migration"}, {"migrations/01.sql"}, "labelled `db-migration`"},
  };
  for (const auto& c : cases) EXPECT_EQ(alone_reason(*c.alone, c.labels, c.paths), c.reason);
}

TEST(Alone, BadGlobFailsTheCheck) {
  // Labels are not globs, so `[x` is fine there.
  EXPECT_TRUE(check_alone_paths(Alone{.labels = {"[x"}, .paths = {"a/*", "b/**"}}));
  auto st = check_alone_paths(Alone{.labels = {}, .paths = {"ok/*", "bad[x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "`alone.paths`: `bad[x` is not a glob");
  EXPECT_EQ(st.error().root(), "error parsing glob 'bad[x': unclosed character class; missing ']'");
}

}  // namespace alone_test
