/*
 * Pins small string filters and line walkers by their exact output. The filters replace or drop
 * characters; the walkers call back with trimmed pieces of the lines they accept, and the tests
 * copy those pieces into strings of their own.
 */
#include "core/name_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorix::core {
namespace {

TEST(NameHelpers, RewritesCountCharactersNotBytes) {
  EXPECT_EQ(sanitize_name("a/b c.d_e-f"), "a_b_c.d_e-f");
  // This letter is two bytes in UTF-8 but one character, so it gives one underscore.
  EXPECT_EQ(sanitize_name("\u00fc"), "_");
  EXPECT_EQ(sanitize_name_dash("a_b.c-d"), "a_b.c-d");
  EXPECT_EQ(sanitize_name_dash("a_b"), "a_b");
  EXPECT_EQ(sanitize_name_dash("x:y"), "x_y");
  EXPECT_EQ(alnum_dash_underscore("a.b-c"), "a_b-c");
  EXPECT_EQ(alnum_underscore("a-b"), "a_b");
  EXPECT_EQ(alnum_dash("a b\u00e9"), "a-b-");
  EXPECT_EQ(slug_lower_dash("Fix #12"), "fix--12");
  EXPECT_EQ(upper_alnum("ab-cd 12"), "ABCD12");
  // Carriage return and newline give a space each; U+0085 is a control character of two bytes and
  // still gives one.
  EXPECT_EQ(control_to_space("a\r\nb\u0085c"), "a  b c");
  EXPECT_EQ(drop_control("a\tb\u009fc\u00e9"), "abc\u00e9");
  EXPECT_EQ(drop_colons("ab:cd:ef"), "abcdef");
  EXPECT_EQ(drop_digits("v1.2x"), "v.x");
  EXPECT_EQ(hex_digits_only("sha256:aB-9z"), "a256aB9");
  EXPECT_EQ(skip_chars("h\u00e9llo", 2), "llo");
  EXPECT_EQ(skip_chars("h\u00e9", 5), "");
  // The length is passed because the first byte is zero and would end a plain literal at once.
  EXPECT_EQ(bytes_to_hex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex_prefix_upper(std::string("\x00\xab", 2), 1), "00");
  // A count past the end takes the bytes there are.
  EXPECT_EQ(hex_prefix(std::string("\xab\xcd", 2), 5), "abcd");
}

TEST(NameHelpers, LineWalkers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A line needs a word and a rest after it to be reported, so "lonely" gives no pair.
  line_file_entries("key value  # note\nlonely\n  # only a note\nk2\tv 2\r\n",
                    [&](std::string_view w, std::string_view r) { pairs.emplace_back(w, r); });
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"key", "value"}, {"k2", "v 2"}}));
  std::vector<std::string> lines;
  non_empty_lines("a\r\n\r\n b ", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  lines.clear();
  lines_without_comments("x # y\n# z\n\ny", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
  lines.clear();
  lines_of_at_least("short\n  longer one \n", 6, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"longer one"}));
}

}  // namespace
}  // namespace halvorix::core
