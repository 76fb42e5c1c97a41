#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/yaml_read.hpp"

namespace yaml_parse_test {

using namespace halvorix;
using namespace halvorix::base;

// The node reached from the root through the given kid indexes.
const YamlNode& node_at(const YamlDoc& doc, std::initializer_list<size_t> path) {
  const YamlNode* n = &doc.root();
  for (size_t i : path) n = n->kids()[i];
  return *n;
}

std::string place(const YamlNode& n) { return fmt::format("{}:{}@{}", n.mark().line, n.mark().column, n.mark().index); }

std::string err_of(const Result<YamlDoc>& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(YamlParse, NodesStandWhereTheyAreWritten) {
  struct Case {
    std::string text;
    std::initializer_list<size_t> path;
    std::string place;  // line:column@byte
  };
  const Case cases[] = {
      // A value written as nothing stands at the next token.
      {"a:\nb: 1\n", {1}, "2:1@3"},
      {"a: # note\n\nb: 1\n", {1}, "3:1@11"},
      {"- \n- x\n", {0}, "2:1@3"},
      {"{a: , b: }\n", {1}, "1:5@4"},
      {"a:\n  - x\n  -\n", {1, 1}, "4:1@13"},
      {"---\n", {}, "2:1@4"},
      // At the end of a text without a final line break: the start of the
      // last line, unless a deeper block ends there.
      {"a:", {1}, "1:1@2"},
      {"--- ", {}, "1:1@4"},
      {"a:\n  b:\n ", {1, 1}, "3:2@9"},
      {"a:\n  b:\n  ", {1, 1}, "3:1@10"},
      // A key given with `?` and no value: the value stands at the `?`.
      {"? a\n? b\n", {3}, "2:1@4"},
      {"? [a]\n", {1}, "1:1@0"},
      {"? a\n:\nb: 1\n", {1}, "3:1@6"},
      // Columns count characters, indexes bytes; a byte order mark is not a
      // column.
      {"é: [ü, x]\n", {1, 1}, "1:8@9"},
      {"\xEF\xBB\xBF" "a: 1\n", {1}, "1:4@6"},
      // A tag ended by a flow collection's end, and what follows it.
      {"a: [{k: !t}, x]\n", {1, 0, 1}, "1:9@8"},
      {"a: [{k: !t}, x]\n", {1, 1}, "1:14@13"},
      {"a: [!t, !u]\nb: {c: !v} # x\n", {3, 1}, "2:8@19"},
      // CR LF and a lone CR both end a line.
      {"a: 1\r\nb:\r\n", {3}, "3:1@10"},
      {"a: 1\rb: 2\r", {3}, "2:4@8"},
  };
  for (const auto& c : cases) {
    auto doc = yaml_parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(place(node_at(*doc, c.path)), c.place) << c.text;
  }
}

TEST(YamlParse, TextsTagsAndStyles) {
  auto doc = yaml_parse(
      "nulls:\n  - ~\n  - null\n  - NULL\n  -\n  - x\n"
      "styles:\n  - plain\n  - 'single'\n  - \"double\"\n  - |\n    literal\n  - >\n    folded\n"
      "tags: [!auto, !!str 5, ! bare, !<tag:x> v, !t {k: v}]\n"
      "escapes: \"\\N\\_\\u00e9\"\n"
      "lines: a\n\n  b\n   c\n"
      "closed: {kind: !local}\n");
  ASSERT_TRUE(doc) << doc.error().to_string();

  std::vector<std::string> nulls;
  for (const YamlNode* n : node_at(*doc, {1}).kids()) nulls.emplace_back(n->text());
  EXPECT_EQ(nulls, (std::vector<std::string>{"~", "null", "NULL", "", "x"}));
  EXPECT_TRUE(node_at(*doc, {1, 3}).is_empty());

  const YamlNode& styles = node_at(*doc, {3});
  EXPECT_TRUE(styles.item(0).plain());
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(styles.item(i).plain()) << i;
  EXPECT_EQ(styles.item(3).text(), "literal\n");
  EXPECT_EQ(styles.item(4).text(), "folded\n");

  const YamlNode& tags = node_at(*doc, {5});
  EXPECT_EQ(tags.item(0).tag(), "!auto");
  EXPECT_TRUE(tags.item(0).text().empty());
  EXPECT_EQ(tags.item(1).tag(), "tag:yaml.org,2002:str");
  EXPECT_TRUE(tags.item(1).plain());
  // The bare `!` makes a text of a plain scalar.
  EXPECT_EQ(tags.item(2).tag(), "");
  EXPECT_FALSE(tags.item(2).plain());
  EXPECT_EQ(tags.item(3).tag(), "tag:x");
  EXPECT_TRUE(tags.item(4).is_mapping());
  EXPECT_EQ(tags.item(4).tag(), "!t");

  EXPECT_EQ(node_at(*doc, {7}).text(), "\xC2\x85\xC2\xA0\xC3\xA9");
  EXPECT_EQ(node_at(*doc, {9}).text(), "a\nb c");
  EXPECT_EQ(node_at(*doc, {11, 1}).tag(), "!local");
}

TEST(YamlParse, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: \x01\n", "control characters are not allowed at line 1 column 4"},
      {"a: [1, 2\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
      {"a:\n\tb: 1\n",
       "found character that cannot start any token at line 2 column 1, while scanning for the next token at line 2 "
       "column 1"},
      {"a: 'x\n", "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 4"},
      {"a: 1\n---\nb: [\n", "deserializing from YAML containing more than one document is not supported"},
      // Places after a tag ended by a flow collection are those of the text
      // as written.
      {"a: [!t]\nb: *x\n", "unknown anchor at line 2 column 4"},
      {"a: {k: !t}, b: [\n", "did not find expected key at line 1 column 11, while parsing a block mapping at line 1 column 1"},
      {"é: \x01\n", "control characters are not allowed at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(yaml_parse(c.text)), c.error) << c.text;

  // Tags ended by a flow collection's end are read up to a bound, then the
  // text is refused as the parser sees it.
  auto flow_tags = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += "[!t], ";
    return s + "x]\n";
  };
  EXPECT_TRUE(yaml_parse(flow_tags(64)));
  std::string refused = err_of(yaml_parse(flow_tags(65)));
  EXPECT_EQ(refused, fmt::format("did not find expected whitespace or line break at line 1 column {}, while scanning a "
                                 "tag at line 1 column {}",
                                 2 + 64 * 6 + 3, 2 + 64 * 6 + 1));
}

}  // namespace yaml_parse_test
