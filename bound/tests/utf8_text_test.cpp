#include "bound/utf8_text.hpp"

#include <gtest/gtest.h>

namespace halvorix::bound::utf8_text_test {

TEST(Utf8Text, LossyReplacesEachMaximalBadRun) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // a truncated three-byte sequence is one replacement, not two
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      // surrogates and overlongs are ill-formed byte by byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Text, PrefixCountsCharactersNotBytes) {
  const std::string s = "\xC3\xA9\xC3\xA9x";  // éé x
  EXPECT_EQ(utf8_prefix(s, 1), "\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 10), s);
  EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(Utf8Text, WordsSplitAtUnicodeSpaceAndStopAtTheLimit) {
  // no-break space and ideographic space separate words too
  auto w = unicode_words("  git\xC2\xA0-C /r\xE3\x80\x80 fetch  ");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "git");
  EXPECT_EQ(w[1], "-C");
  EXPECT_EQ(w[2], "/r");
  EXPECT_EQ(w[3], "fetch");
  EXPECT_EQ(unicode_words("a b c d", 2).size(), 2u);
}

}  // namespace halvorix::bound::utf8_text_test
