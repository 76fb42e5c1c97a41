/*
 * Exercises the small text helpers that stand on their own: cutting and counting by character,
 * splitting output into lines, matching names, encoding, reading and writing numbers, and building
 * labels and lists that fit a width. Most checks are tables of input and expected text, chosen at
 * the edges where a helper changes its answer. The helpers share no state, so the tests can run in
 * any order.
 */
#include "core/text_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace halvorix::core::text_helpers_test {

TEST(TextHelpers, CharactersAndLines) {
  // The text has 5 characters in 8 bytes, so a cut by bytes would split the letters.
  EXPECT_EQ(first_chars("añb€c", 3), "añb");
  EXPECT_EQ(first_chars("añb€c", 4), "añb€");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("ab", 0), "");
  EXPECT_EQ(char_count("añb€c"), 5u);

  using Lines = std::vector<std::string_view>;
  // A carriage return goes only together with the newline after it, so the last "c\r" keeps its
  // own unless the flag below is set. A closing newline adds no empty line.
  EXPECT_EQ(output_lines("a\r\nb\n\nc\r"), (Lines{"a", "b", "", "c\r"}));
  EXPECT_EQ(output_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(output_lines("a\nc\r", true), (Lines{"a", "c"}));
  EXPECT_TRUE(output_lines("").empty());
}

TEST(TextHelpers, NameSetsReadCapitalsAndTheKeyFormOfASlash) {
  // The set holds lower case names with a slash. A word matches after its capitals are lowered and
  // a double underscore is read as the slash; a single underscore is not.
  const std::set<std::string, std::less<>> names = {"owner/repo", "tool"};
  const std::pair<const char*, bool> cases[] = {
      {"owner/repo", true}, {"Owner__Repo", true}, {"OWNER/REPO", true}, {"owner_repo", false},
      {"owner__repo__x", false}, {"Tool", true}, {"tool__", false}, {"", false},
  };
  for (const auto& [word, in] : cases) EXPECT_EQ(name_in_set(names, word), in) << word;
}

TEST(TextHelpers, WordsAndKeys) {
  struct Row {
    std::string outcome;
  };
  std::vector<Row> rows = {{"pass"}, {"fail"}, {"flaky"}, {"skip"}, {"timeout"},
                           {"crash"}, {"leak"}, {""},      {"Pass"}};
  // Flaky takes the capital F because fail has the small one. Words are matched exactly, so "Pass"
  // and the empty word give "?".
  EXPECT_EQ(test_status_letters(rows), "pfFstcl??");

  EXPECT_EQ(safe_name("my repo"), "my_repo");
  EXPECT_EQ(safe_name("unit/tests-1.2"), "unit_tests-1.2");
  // One underscore stands for each character, not for each of its bytes.
  EXPECT_EQ(safe_name("é€x"), "__x");

  std::map<std::string, uint64_t> counts;
  ++count_slot(counts, "fail");
  ++count_slot(counts, "fail");
  // Asking for a slot creates it with 0, even when nothing is added.
  count_slot(counts, "pass");
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"fail", 2}, {"pass", 0}}));

  EXPECT_EQ(digits_and_dots("[   1.250s]"), "1.250");
  // Digits and dots are gathered from the whole text, so the 4 of "rc4" joins the end.
  EXPECT_EQ(digits_and_dots("v1.2.3-rc4"), "1.2.34");
  // The flag chooses upper or lower case hex digits. Each byte of a character is encoded by
  // itself, and the slash is encoded too.
  EXPECT_EQ(percent_encode("a b/ü~", true), "a%20b%2F%C3%BC~");
  EXPECT_EQ(percent_encode("a b/ü~", false), "a%20b%2f%c3%bc~");
}

TEST(TextHelpers, ValueLimitSuffix) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The field after the first tab must be exactly two numbers around one slash, otherwise the
  // result is empty. It begins with a space so that it can be put straight after a label, and
  // anything after a second tab is ignored.
  const std::vector<Case> cases = {
      {"FAIL\t812/700", " 812/700"},
      {"FAIL\t  1.5 / 2e3 \tmore", " 1.5 / 2e3"},
      {"FAIL\t-1/+2", " -1/+2"},
      {"FAIL", ""},
      {"FAIL\t812", ""},
      {"FAIL\t812/", ""},
      {"FAIL\tabc/700", ""},
      {"FAIL\t1/2/3", ""},
      {"FAIL\t/2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ratio_field(c.text), c.want) << c.text;

  EXPECT_EQ(read_real("2e3"), 2000.0);
  EXPECT_EQ(read_real(".5"), 0.5);
  EXPECT_EQ(read_real("5."), 5.0);
  EXPECT_TRUE(std::isinf(*read_real("inf")));
  EXPECT_TRUE(std::isnan(*read_real("NaN")));
  // These ask whether a number was read at all, not whether it is zero. The whole text must be a
  // decimal number.
  EXPECT_FALSE(read_real("0x10"));
  EXPECT_FALSE(read_real("1e"));
  EXPECT_FALSE(read_real("."));
  EXPECT_FALSE(read_real("++1"));
  EXPECT_EQ(real_text(700.0), "700");
  EXPECT_EQ(real_text(812.5), "812.5");
  // Very small and very large values are written out in full, without an exponent.
  EXPECT_EQ(real_text(1e-7), "0.0000001");
  EXPECT_EQ(real_text(1e21), "1000000000000000000000");
}

TEST(TextHelpers, AllLinesFail) {
  using Table = std::map<std::string, std::string, std::less<>>;
  // The view points into the table's own string, so the table must outlive it.
  auto lookup_a = [](const Table& t) -> std::optional<std::string_view> {
    auto it = t.find("a");
    if (it == t.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  EXPECT_TRUE(all_lines_fail(std::vector<Table>{}, lookup_a));
  std::vector<Table> failing = {{{"a", "FAIL\t3/2"}}, {{"a", "FAIL"}}};
  EXPECT_TRUE(all_lines_fail(failing, lookup_a));
  // A line without the looked-up name counts as not failing.
  failing.push_back({{"b", "FAIL"}});
  EXPECT_FALSE(all_lines_fail(failing, lookup_a));
  // FAIL must be the whole word or be followed by a tab; a longer word that begins with it is no
  // failure.
  failing.back() = {{"a", "FAILED"}};
  EXPECT_FALSE(all_lines_fail(failing, lookup_a));
}

TEST(TextHelpers, RowBuildersAndCaps) {
  // Only the first slash turns into a space in the text, while the label keeps the name as it is.
  EXPECT_EQ(row_labels({{"group/part/x", " 812/700"}, {"plain", ""}}),
            (std::vector<std::pair<std::string, std::string>>{{"row group/part/x", "group part/x 812/700"},
                                                              {"row plain", "plain"}}));
  // This is 400 characters in 401 bytes and stays whole. One more character cuts it back to 400
  // and adds the ellipsis, so a capped text has 401.
  const std::string c400 = std::string(399, 'a') + "\u00e9";
  const auto capped = cap_texts({c400, c400 + "b", ""});
  EXPECT_EQ(capped[0], c400);
  EXPECT_EQ(capped[1], c400 + "\u2026");
  EXPECT_EQ(capped[2], "");
  // Equally near: the larger wins, a starting best included.
  auto any = [](size_t) { return true; };
  auto three_or_seven = [](size_t k) { return k == 3 || k == 7; };
  // 3 and 7 both lie 2 away from 5, and 7 wins. With the range ending at 4 only 3 is found, unless
  // 7 is handed in as the starting best.
  EXPECT_EQ(nearest_accepted_index<size_t>(0, 9, 0, 5, three_or_seven), 7u);
  EXPECT_EQ(nearest_accepted_index<size_t>(0, 9, 4, 5, three_or_seven), 7u);
  EXPECT_EQ(nearest_accepted_index<size_t>(0, 4, 0, 5, three_or_seven), 3u);
  EXPECT_EQ(nearest_accepted_index<size_t>(0, 4, 0, 5, three_or_seven, 7), 7u);
  EXPECT_EQ(nearest_accepted_index<size_t>(6, 9, 0, 5, any, 4), 6u);
  EXPECT_EQ(nearest_accepted_index<size_t>(8, 9, 0, 5, [](size_t) { return false; }), std::nullopt);
  const std::vector<size_t> sizes = {1, 4};
  // Packs its arguments into decimal digits, so 223 shows a call with 2, 2 and 3, and 226 one with
  // 2, 2 and 6: the last is 2 plus the value.
  auto figure = [](size_t g, size_t from, size_t to) { return double(g * 100 + from * 10 + to); };
  EXPECT_EQ(scored_values(std::span<const size_t>(sizes), size_t(2), figure),
            (std::vector<std::pair<size_t, double>>{{1, 223}, {4, 226}}));
}

TEST(TextHelpers, JoinWithinKeepsTheListWithinItsWidth) {
  const std::string item17(17, 'x');
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::string> items;
    std::string suffix;
    size_t width;
    std::string want;
  };
  // An item that has others after it must leave room for the note. At width 20 "p: aaaa,
  // bbbbbbbbb" has 18 characters and fits as the end of the list, but with "c" still to come the 9
  // of ", +1 more" would make 27, so the list stops after "aaaa". Without items the prefix is cut
  // to 5 so that the suffix still fits into 6.
  const std::vector<Case> cases = {
      {"all fit", "auto-merging ", {"a.rs", "b.rs"}, "", 140, "auto-merging a.rs, b.rs"},
      {"not even the first", "auto-merging ", {item17, item17, item17}, "", 20, "auto-merging +3 more"},
      {"not even the first, cut", "auto-merging ", {item17, item17, item17}, "", 15, "auto-merging +3"},
      {"the second of four", "p: ", {"aaaa", "bbbbbbbbbb", "c", "d"}, "", 20, "p: aaaa, +3 more"},
      {"a last item needs no note", "p: ", {"aaaa", "bbbbbbbbb"}, "", 20, "p: aaaa, bbbbbbbbb"},
      {"a middle item of that size does not fit", "p: ", {"aaaa", "bbbbbbbbb", "c"}, "", 20, "p: aaaa, +2 more"},
      {"no items", "a long prefix", {}, "!", 6, "a lon!"},
      {"suffix kept", "source conflict in ", {"a.rs"}, ": needs a fix", 140, "source conflict in a.rs: needs a fix"},
      {"characters, not bytes", "\u00e9: ", {"\u00e9\u00e9\u00e9\u00e9"}, "", 7, "\u00e9: \u00e9\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_within(c.prefix, c.items, c.suffix, c.width), c.want) << c.name;
}

}  // namespace halvorix::core::text_helpers_test
