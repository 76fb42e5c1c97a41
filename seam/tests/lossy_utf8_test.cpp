/*
 * Tests the repair of invalid UTF-8 and the trimming of Unicode spaces, with inputs spelled as
 * bytes.
 */
#include "seam/lossy_utf8.hpp"

#include <gtest/gtest.h>

namespace halvorix::seam::lossy_utf8_test {

TEST(LossyUtf8, ReplacesEachMaximalInvalidPart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                 // a cut three-byte sequence is one part
      {"\xE2\x82" "x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},      // surrogates are not UTF-8
      {"\xC0\xAF", R + R},              // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so one table checks both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace halvorix::seam::lossy_utf8_test

namespace halvorix::seam::lossy_utf8_test {

TEST(TrimUnicodeSpace, TrimsAroundOnly) {
  EXPECT_EQ(trim_unicode_space("  2.5\t\r\n"), "2.5");
  // The literal is split because a hex escape would otherwise take in the "a" after it. The
  // trimmed characters are U+00A0 and U+3000.
  EXPECT_EQ(trim_unicode_space("\xC2\xA0" "a b\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_space(" \t "), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace halvorix::seam::lossy_utf8_test
