/*
 * Checks helpers that treat bytes as UTF-8: repairing bad input, counting and cutting by
 * character, and trimming or splitting at Unicode white space. Characters outside ASCII are mostly
 * given as byte escapes, so the cases don't rest on how an editor stores them.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace halvorix::base::utf8_test {

TEST(Utf8, LossyReplacesEachMaximalBadRun) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},  // a cut three-byte sequence is one part
      {"a\xE2\x82" "b", "a" + R + "b"},
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},  // surrogates are not UTF-8
      {"\xC0\xAF", R + R},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
    // Ties the two functions together: a text is valid exactly when the repair leaves it
    // unchanged.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, PrefixAndLengthCountCharactersNotBytes) {
  const std::string s = "\xC3\xA9\xC3\xA9x";  // ééx
  EXPECT_EQ(utf8_prefix(s, 1), "\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 2), "\xC3\xA9\xC3\xA9");
  // A limit beyond the three characters gives the whole text back.
  EXPECT_EQ(utf8_prefix(s, 10), s);
  EXPECT_EQ(utf8_prefix("", 3), "");
  EXPECT_EQ(utf8_length(s), 3u);
}

TEST(Utf8, TrimsUnicodeSpaceAroundOnly) {
  EXPECT_EQ(trim_unicode_space("  2.5\t\r\n"), "2.5");
  // C2 A0 is the no-break space and E3 80 80 the ideographic space; the space between the letters
  // stays.
  EXPECT_EQ(trim_unicode_space("\xC2\xA0" "a b\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_space(" \t "), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space_end(" a \xE2\x80\xA9"), " a");
  EXPECT_EQ(trim_unicode_space_start(" a "), "a ");
  EXPECT_TRUE(has_unicode_space("a\xE2\x80\x8A" "b"));
  EXPECT_FALSE(has_unicode_space("a\xE2\x80\x8B" "b"));  // zero width space is not white space
}

TEST(Utf8, WordsSplitAtUnicodeSpaceAndStopAtTheLimit) {
  auto w = unicode_words("  git\xC2\xA0-C /r\xE3\x80\x80 fetch  ");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "git");
  EXPECT_EQ(w[1], "-C");
  EXPECT_EQ(w[2], "/r");
  EXPECT_EQ(w[3], "fetch");
  // With a limit of 2, the later words are left out, not joined to the second one.
  EXPECT_EQ(unicode_words("a b c d", 2).size(), 2u);
}

}  // namespace halvorix::base::utf8_test
