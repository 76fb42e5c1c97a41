#include "base/text.hpp"

#include <gtest/gtest.h>

namespace halvorix::base::text_test {

using Pieces = std::vector<std::string_view>;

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
  EXPECT_EQ(first_line("a\rb\nc"), "a\rb");

  EXPECT_EQ(without_trailing_slashes("https://h/api//"), "https://h/api");
  EXPECT_EQ(without_trailing_slashes("/srv/ci"), "/srv/ci");
  EXPECT_EQ(without_trailing_slashes("/"), "");
  EXPECT_EQ(without_trailing_slashes(""), "");
}

}  // namespace halvorix::base::text_test
