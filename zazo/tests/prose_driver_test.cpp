/*
 * Checks the merging of prose by blocks, first through the driver on whole files and then on the
 * parts beneath it. Text is cut into blocks such as paragraphs and list items, each side's line
 * edits against the base are found, and edits touching different blocks are combined with ours
 * before theirs. An empty optional means the merge is declined, not that the result is empty.
 */
#include <gtest/gtest.h>

#include "zazo/resolve/prose.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo_prose_driver_test {

using namespace halvorix::zazo;
using Lines = std::vector<std::string>;

std::optional<std::string> merge_prose(const std::optional<std::string>& base, const std::string& ours,
                                       const std::string& theirs) {
  auto driver = make_prose_driver();
  // The base starts unset and is filled only when one is given, which keeps "no base" apart from
  // an empty base file.
  MergeInput in{"README.md", ours, theirs, std::nullopt};
  if (base) in.base = *base;
  return driver->merge(in);
}

TEST(ProseDriver, SettlesFilesByBlocks) {
  // A repeated list item is merged into one, but when the addition also holds a fenced block,
  // theirs is kept whole, so "- b" appears twice there.
  struct Case {
    std::string name, base, ours, theirs;
    std::optional<std::string> want;
  } cases[] = {
      {"a paragraph added by each side", "# Title\n\nIntro.\n", "# Title\n\nIntro.\n\nOurs.\n",
       "# Title\n\nIntro.\n\nTheirs.\n", "# Title\n\nIntro.\n\nOurs.\n\nTheirs.\n"},
      {"list items, one added by both", "# L\n\n- a\n", "# L\n\n- a\n- b\n  more b\n",
       "# L\n\n- a\n- b\n  more b\n- c\n", "# L\n\n- a\n- b\n  more b\n- c\n"},
      {"a fenced block keeps the change's lines whole", "# L\n\n- a\n", "# L\n\n- a\n- b\n",
       "# L\n\n- a\n- b\n```\ncode\n```\n", "# L\n\n- a\n- b\n- b\n```\ncode\n```\n"},
      {"neighbouring list items edited", "- a\n- b\n", "- A\n- b\n", "- a\n- B\n", "- A\n- B\n"},
      {"neighbouring lines of one paragraph", "one\ntwo\n", "ONE\ntwo\n", "one\nTWO\n", std::nullopt},
      {"no base", "", "a\n", "b\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> base;
    // The case is picked by its name, since its empty base string alone would mean an empty file;
    // renaming it would change what is tested.
    if (c.name != "no base") base = c.base;
    EXPECT_EQ(merge_prose(base, c.ours, c.theirs), c.want) << c.name;
  }
}

TEST(ProseDriver, ResolverRules) {
  struct Case {
    std::string name;
    Lines base, ours, theirs;
    std::optional<Lines> want;
  } cases[] = {
      {"a plain paragraph both added appears twice", {"x"}, {"x", "", "p", "", "q"}, {"x", "", "p", "", "r"},
       Lines{"x", "", "p", "", "q", "", "p", "", "r"}},
      {"identical additions appear once", {"x"}, {"x", "p"}, {"x", "p"}, Lines{"x", "p"}},
      {"only a duplicate item and a blank: nothing added", {"x"}, {"x", "- a"}, {"x", "- a", ""}, Lines{"x", "- a"}},
      {"an insertion inside a replaced range", {"a", "b", "c"}, {"a", "B", "C"}, {"a", "b", "y", "c"}, std::nullopt},
      {"an insertion just after a replaced range", {"a", "", "b", "", "c"}, {"A", "", "b", "", "c"},
       {"a", "y", "", "b", "", "c"}, Lines{"A", "y", "", "b", "", "c"}},
      {"a word beginning with # continues its paragraph", {"one", "#two"}, {"ONE", "#two"}, {"one", "#TWO"},
       std::nullopt},
      {"a # line with a space starts a block", {"one", "#two x"}, {"ONE", "#two x"}, {"one", "#TWO x"},
       Lines{"ONE", "#TWO x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_prose_region({}, c.base, c.ours, c.theirs), c.want) << c.name;

  // An indented line under an item belongs to it across blank lines; one
  // indented no deeper starts a block of its own.
  EXPECT_EQ(prose_blocks({"- a", "", "  more", "", "b"}), (std::vector<Lines>{{"- a", "", "  more"}, {""}, {"b"}}));
  // The same three lines that form one block above get three separate ids here.
  EXPECT_EQ(block_ids({"- a", "", "  more"}), (std::vector<size_t>{0, 1, 2}));

  // The table of a hunk: 2,001 x 2,001 cells is too many.
  Lines big(2000, "x"), other(2000, "y");
  EXPECT_FALSE(line_edits(big, other));
  // One line fewer on each side gives 2,000 x 2,000 cells, which is still accepted, so the limit
  // lies between the two sizes.
  EXPECT_TRUE(line_edits(Lines(1999, "x"), Lines(1999, "y")));
  auto edits = line_edits({"a", "b", "c"}, {"a", "x", "c", "d"});
  ASSERT_TRUE(edits);
  ASSERT_EQ(edits->size(), 2u);
  EXPECT_EQ((*edits)[0].start, 1u);
  EXPECT_EQ((*edits)[0].end, 2u);
  EXPECT_EQ((*edits)[0].lines, Lines{"x"});
  // An insertion has equal start and end: "d" goes in at 3, just past the last old line.
  EXPECT_EQ((*edits)[1].start, 3u);
  EXPECT_EQ((*edits)[1].end, 3u);
}

}  // namespace halvorix::zazo_prose_driver_test
