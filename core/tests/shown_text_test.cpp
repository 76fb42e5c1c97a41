/*
 * Checks how text is made fit to show: it is split at whitespace, each word that looks like an
 * address, a credential, a home path or a token is replaced by a mark, and the words are joined by
 * single spaces and cut to a length.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/shown_text.hpp"

namespace halvorix::core {
namespace {

TEST(ShownText, WordsAreRedactedByTheirKind) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string t28(28, 'a');
  // A run of 28 is long enough for a token, 27 is not. After a prefix such as "key:" thirty equal
  // letters stay, while 28 of mixed case go.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t \n", ""},
      {"a\t\nb", "a b"},
      {"mail me@example.com now", "mail \u2039email\u203a now"},
      {"https://user:pw@host.example/x", "https://\u2039credentials\u203a"},
      {"https://host.example/x", "https://host.example/x"},
      {"(/home/dev/src/main.rs:12:5)", "\u2039path\u203a/main.rs:12:5)"},
      {"/home/dev", "\u2039path\u203a"},
      {"/home/dev/", "\u2039path\u203a/"},
      {"/Users/a/x/home/b", "\u2039path\u203a"},
      {std::string(27, '7'), std::string(27, '7')},
      {std::string(28, '7'), "\u2039token\u203a"},
      {std::string(30, 'q'), "\u2039token\u203a"},
      {"key:" + std::string(30, 'q'), "key:" + std::string(30, 'q')},
      {"id:" + std::string(14, 'a') + std::string(14, 'B'), "id:\u2039token\u203a"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_sample(c.in, 400), c.out) << c.in;
}

TEST(ShownText, TheCutCountsCharactersNotBytes) {
  // The cut comes after the redaction and may split a mark.
  EXPECT_EQ(redact_sample("ab me@x.io", 4), "ab \u2039");
  std::string words;
  for (int i = 0; i < 300; ++i) words += "ab ";
  EXPECT_EQ(redact_sample(words, 400).size(), 400u);
  EXPECT_EQ(scrub_shown_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace halvorix::core
