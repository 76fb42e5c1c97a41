/*
 * Tests merging by named items instead of lines, using a toy language. The splitter cuts a text
 * into a head and a list of items, some with members of their own; merge_by_items does this for
 * base, target and change, lines the items up by key and writes one text back, which the splitter
 * must verify. Uncertain cases are refused with an empty optional. The second test calls cut_items
 * and render_item_list directly, since a merge relies on them to reproduce text exactly.
 */
#include "zazo/resolve/item_merge.hpp"

#include <gtest/gtest.h>

namespace halvorix::zazo_item_merge_test {

using namespace halvorix::zazo;

// A small language for the frame's tests, one item a line:
//   fn NAME ...            a function
//   import PATH            sorted by path among added imports
//   const NAME ...         order-sensitive
//   class NAME {           a class whose member lines "  m NAME ..." end at "}"
//   obj NAME {k, k, ...}   a literal whose comma-separated keys are its whole body
// Leading lines "//! ..." are the head; other lines belong to the next item.
class ToySplitter final : public ItemSplitter {
 public:
  // Walks the text line by line and records spans as byte offsets into it; cut_items then turns
  // the spans into items. An empty result means the text could not be split.
  std::optional<SplitText> split(std::string_view text) const override {
    std::vector<ItemSpan> spans;
    size_t pos = 0, head_end = 0;
    bool in_head = true;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // The newline belongs to its line, so neighbouring spans meet without a gap. A last line
      // without one ends at the end of the text.
      size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string_view line = text.substr(pos, end - pos);
      // Only "//!" lines at the very top are head; once another line is seen, in_head stays false.
      if (in_head && line.starts_with("//!")) {
        head_end = end;
        pos = end;
        continue;
      }
      in_head = false;
      // Returns the word after i blanks, ended by a blank, a newline or a brace: for "fn a 1",
      // word(1) is "a". The rest of the line stays out of the key, so an edited item keeps its
      // key.
      auto word = [&](size_t i) {
        size_t from = 0;
        for (size_t k = 0; k < i; ++k) from = line.find(' ', from) + 1;
        size_t to = line.find_first_of(" \n{", from);
        return std::string(line.substr(from, to - from));
      };
      if (line.starts_with("fn ")) {
        spans.push_back({"fn " + word(1), {}, std::nullopt, pos, end});
      } else if (line.starts_with("import ")) {
        // The order key lets an added import be sorted among the other added ones; the other kinds
        // of item have none.
        spans.push_back({"import " + word(1), {}, OrderKey{{word(1)}, 1}, pos, end});
      } else if (line.starts_with("const ")) {
        ItemSpan s{"const " + word(1), {}, std::nullopt, pos, end};
        // Two of these added at one place are refused, because neither order can be assumed right.
        s.order_sensitive = true;
        spans.push_back(s);
      } else if (line.starts_with("class ")) {
        // The end is not known until the closing brace is found, so it starts as 0 and is set
        // below.
        ItemSpan s{"class " + word(1), {}, std::nullopt, pos, 0};
        BodySpan body;
        body.label = "class";
        body.start = end;
        size_t p = end;
        while (p < text.size() && !text.substr(p).starts_with("}")) {
          size_t e = text.find('\n', p) + 1;
          std::string_view member = text.substr(p, e - p);
          // Members start with two blanks, "m" and a blank, so the name begins at offset 4: "  m x
          // 1" gives the key "m x".
          std::string name(member.substr(4, member.find(' ', 4) - 4));
          body.members.push_back({"m " + name, {}, std::nullopt, p, e});
          p = e;
        }
        // The text ran out before a closing brace, so the split is refused.
        if (p >= text.size()) return std::nullopt;
        // The body stops before the brace line, which stays part of the class item itself.
        body.end = p;
        s.bodies.push_back(std::move(body));
        end = text.find('\n', p) + 1;
        s.end = end;
        spans.push_back(std::move(s));
      } else if (line.starts_with("obj ")) {
        ItemSpan s{"obj " + word(1), {}, std::nullopt, pos, end};
        s.whole_body = true;
        size_t open = text.find('{', pos), close = text.find('}', pos);
        BodySpan body;
        body.label = "obj";
        body.start = open + 1;
        body.end = close;
        // Turns on comma handling for this body: one entry for each member, empty where no comma
        // follows it.
        body.commas.emplace();
        size_t p = open + 1;
        while (p < close) {
          while (text[p] == ' ') ++p;
          size_t e = text.find_first_of(",}", p);
          body.members.push_back({"k " + std::string(text.substr(p, e - p)), {}, std::nullopt, p, e});
          // The entry is the offset just past the comma. In "obj O {a, b}" the body starts at 7: a
          // is 7 to 8 with entry 9, and b is 10 to 11 with no entry, because the brace follows it.
          body.commas->push_back(text[e] == ',' ? std::optional<size_t>(e + 1) : std::nullopt);
          p = e + (text[e] == ',' ? 1 : 0);
          if (text[e] == '}') break;
        }
        s.bodies.push_back(std::move(body));
        spans.push_back(std::move(s));
      }
      // A line of no known kind adds no span, so its text goes to the next item. For a class, end
      // has already moved past the closing brace.
      pos = end;
    }
    // Top-level items are separated by lines, so no comma record is passed.
    auto list = cut_items(text, head_end, text.size(), spans, std::nullopt, "");
    if (!list) return std::nullopt;
    return SplitText{std::string(text.substr(0, head_end)), std::move(*list)};
  }
  // Stands in for a real parser and gives one case a way to have its finished merge rejected.
  bool verify(std::string_view text) const override { return !text.contains("INVALID"); }
};

TEST(ItemMerge, SettlesAndRefusesByItems) {
  ToySplitter toy;
  struct Case {
    std::string name, base, ours, theirs;
    // No value means the merge must be refused. Ours is the target, whose additions come first
    // unless order keys sort them. A deletion is taken only if the other side left the item alone;
    // edits meet member by member inside a class; heads changed on neighbouring lines by both
    // sides are refused. In the last case two items are both named f: the unchanged "fn f 1" pairs
    // up by its text, so the edit lands on the second.
    std::optional<std::string> want;
  } cases[] = {
      {"both add functions at the end", "fn a\n", "fn a\nfn t\n", "fn a\nfn c\n", "fn a\nfn t\nfn c\n"},
      {"imports sorted among the target's added ones", "fn a\n", "import b\nimport d\nfn a\n",
       "import c\nfn a\n", "import b\nimport c\nimport d\nfn a\n"},
      {"without order keys after the target's", "fn a\n", "fn t1\nfn t2\nfn a\n", "fn c\nfn a\n",
       "fn t1\nfn t2\nfn c\nfn a\n"},
      {"order-sensitive additions at one place", "fn a\n", "fn a\nconst X 1\n", "fn a\nconst Y 2\n", std::nullopt},
      {"target deletes what the change edited", "fn a 1\nfn b\n", "fn b\n", "fn a 2\nfn b\n", std::nullopt},
      {"change deletes what the target left", "fn a\nfn b\n", "fn a\nfn b\nfn t\n", "fn b\n", "fn b\nfn t\n"},
      {"change deletes what the target edited", "fn a 1\nfn b\n", "fn a 2\nfn b\n", "fn b\n", std::nullopt},
      {"different members of one class", "class C {\n  m x 1\n  m y 1\n}\n", "class C {\n  m x 2\n  m y 1\n}\n",
       "class C {\n  m x 1\n  m y 2\n}\n", "class C {\n  m x 2\n  m y 2\n}\n"},
      {"the same member both ways", "class C {\n  m x 1\n}\n", "class C {\n  m x 2\n}\n",
       "class C {\n  m x 3\n}\n", std::nullopt},
      {"change reorders", "fn a\nfn b\nfn c\n", "fn a\nfn b\nfn c\nfn t\n", "fn b\nfn a\nfn c\n", std::nullopt},
      {"target reorders, change edits", "fn a 1\nfn b\n", "fn b\nfn a 1\n", "fn a 2\nfn b\n", "fn b\nfn a 2\n"},
      {"both replace one item differently", "fn a\nfn old\nfn z\n", "fn a\nfn t\nfn z\n", "fn a\nfn c\nfn z\n",
       std::nullopt},
      {"literal keys both added", "obj O {a, b}\n", "obj O {a, b, t}\n", "obj O {a, b, c}\n",
       "obj O {a, b, t, c}\n"},
      {"literal created on both sides", "fn z\n", "fn z\nobj O {a, t}\n", "fn z\nobj O {a, c}\n",
       "fn z\nobj O {a, t, c}\n"},
      {"heads merge by lines", "//! one\n//! two\nfn a\n", "//! ONE\n//! two\nfn a\n", "//! one\n//! TWO\nfn a\n",
       std::nullopt},
      {"heads changed on one side", "//! one\nfn a\n", "//! ONE\nfn a\n", "//! one\nfn a\nfn c\n",
       "//! ONE\nfn a\nfn c\n"},
      {"verify refuses", "fn a\n", "fn a\nfn INVALID\n", "fn a\nfn c\n", std::nullopt},
      {"duplicate names line up by text", "fn f 1\nfn f 2\n", "fn f 1\nfn f 2\nfn f 3\n", "fn f 1\nfn f 2 x\n",
       "fn f 1\nfn f 2 x\nfn f 3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_by_items(c.base, c.ours, c.theirs, toy), c.want) << c.name;
}

TEST(ItemMerge, CuttingAndWritingBack) {
  std::string text = "  a, b,\n c ";
  std::vector<ItemSpan> spans{{"a", {}, std::nullopt, 2, 3}, {"b", {}, std::nullopt, 5, 6},
                              {"a", {}, std::nullopt, 9, 10}};
  // Offsets just past each comma: a ends at 3 and its comma at 4, b ends at 6 and its comma at 7;
  // the last item has none.
  std::optional<std::vector<std::optional<size_t>>> commas{{4, 7, std::nullopt}};
  auto list = cut_items(text, 0, text.size(), spans, commas, "lit");
  ASSERT_TRUE(list);
  // An item takes the blanks before it but not its comma. What follows the last item is the tail.
  EXPECT_EQ(list->items[0].text, "  a");
  EXPECT_EQ(list->items[1].text, " b");
  // The second item with key "a" gets a number after a control byte, so keys stay unique. The
  // literal is in two pieces because "\x011" would be read as one hex escape.
  EXPECT_EQ(list->items[2].key, "a\x01" "1");
  EXPECT_EQ(list->tail, " ");
  EXPECT_FALSE(list->trailing_comma);
  // With nothing changed, the text has to come back byte for byte, commas and blanks included.
  EXPECT_EQ(render_item_list(*list), text);

  // Overlapping spans, a comma record that misses the comma, a missing comma
  // before the last item, an offset inside a character: refused.
  EXPECT_FALSE(cut_items(text, 0, text.size(), {{"a", {}, std::nullopt, 2, 6}, {"b", {}, std::nullopt, 5, 6}},
                         std::nullopt, ""));
  // The comma after a ends at 4, so a record of 5 does not match the text.
  EXPECT_FALSE(cut_items(text, 0, text.size(), {{"a", {}, std::nullopt, 2, 3}},
                         std::vector<std::optional<size_t>>{5}, ""));
  // b has no comma recorded although another item follows it.
  EXPECT_FALSE(cut_items(text, 0, text.size(), spans, std::vector<std::optional<size_t>>{4, std::nullopt, std::nullopt},
                         ""));
  std::string wide = "\u00e9x";
  // The accented letter takes two bytes, so a span starting at 1 would cut it in half.
  EXPECT_FALSE(cut_items(wide, 0, wide.size(), {{"e", {}, std::nullopt, 1, 3}}, std::nullopt, ""));
}

}  // namespace halvorix::zazo_item_merge_test
