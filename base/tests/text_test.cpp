/*
 * Pins the edge cases of small text helpers: splitting, taking a first line, cutting slashes,
 * reading a decimal number and recognising a full hex id. The tests don't depend on one another;
 * most walk a table of input and expected result and print the input on a mismatch.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace halvorix::base::text_test {

using Pieces = std::vector<std::string_view>;

// A text with n separators gives n + 1 pieces, so the empty text gives one empty piece rather than
// none, and "\n\n" gives three.
TEST(Text, SplitAtKeepsEveryPiece) {
  const struct {
    std::string_view text;
    Pieces pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}},
      {"\n\n", {"", "", ""}},
      {"a\r\nb", {"a\r", "b"}},  // no line-end rules: only the separator counts
  };
  for (const auto& c : cases) EXPECT_EQ(split_at(c.text, '\n'), c.pieces) << c.text;
  EXPECT_EQ(split_at("x  y", ' '), (Pieces{"x", "", "y"}));
}

TEST(Text, FirstLineAndTrailingSlashes) {
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("one"), "one");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line("one\r"), "one");
  EXPECT_EQ(first_line("\ntwo"), "");
  // Only a CR directly before the line end is dropped; one within the line is kept.
  EXPECT_EQ(first_line("a\rb\nc"), "a\rb");

  EXPECT_EQ(without_trailing_slashes("https://h/api//"), "https://h/api");
  EXPECT_EQ(without_trailing_slashes("/srv/ci"), "/srv/ci");
  // A text of slashes alone is cut to nothing, so a root path doesn't survive as "/".
  EXPECT_EQ(without_trailing_slashes("/"), "");
  EXPECT_EQ(without_trailing_slashes(""), "");
}

// One leading plus is the sole extra allowed. Overflow gives no value instead of wrapping:
// 18446744073709551616 would otherwise read as 0.
TEST(Text, DecimalWholeTakesOnePlusAndSixtyFourBits) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> n;
  } cases[] = {
      {"0", 0},
      {"+741", 741},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_whole(c.text), c.n) << c.text;
}

TEST(Text, FullHexIdIsFortyOrSixtyFourSmallHexDigits) {
  // Both lengths are accepted, 40 and 64, and a text one digit shorter or longer than 40 is
  // refused.
  const std::string sha1(40, 'a'), sha256(64, '9');
  const struct {
    std::string text;
    bool full;
  } cases[] = {
      {sha1, true},
      {sha256, true},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {sha1.substr(1), false},                                   // 39
      {sha1 + "0", false},                                       // 41
      {"0123456789ABCDEF0123456789abcdef01234567", false},       // capitals
      {"0123456789abcdeg0123456789abcdef01234567", false},       // past f
      {std::string(39, 'a') + "/", false},                       // just below '0'
      {std::string(39, 'a') + ":", false},                       // just past '9'
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_full_hex_id(c.text), c.full) << c.text;
}

}  // namespace halvorix::base::text_test
