/*
 * Tests the merge drivers from choice to result. The registry picks the first driver that handles
 * a path; the line merge cuts three texts into clean and conflicting hunks; the changelog driver
 * keeps the entries of both sides; and the adjacent-edit settle splices neighbouring edits,
 * passing what is left to a driver. Throughout, an empty optional means a refusal, which is a
 * normal result and not an error.
 */
#include <gtest/gtest.h>

#include "zazo/resolve/adjacent.hpp"
#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/keep_both.hpp"
#include "zazo/resolve/line_merge.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo_drivers_test {

using namespace halvorix::zazo;
using Lines = std::vector<std::string>;

TEST(Registry, OrderNamesAndChoiceByPath) {
  MergeDrivers drivers = builtin_merge_drivers();
  std::vector<std::string> names;
  for (const auto& d : drivers) names.emplace_back(d->name());
  // The order is part of the behaviour, since the first match wins: with prose ahead of changelog,
  // a file such as docs/Changelog.md could go to the wrong driver.
  EXPECT_EQ(names, (std::vector<std::string>{"changelog", "rust", "ts", "python", "go", "prose"}));
  for (const auto& d : drivers) {
    EXPECT_TRUE(d->keeps_both()) << d->name();
    // Only the changelog driver can work without a base; the others compare both sides with it.
    EXPECT_EQ(d->needs_base(), d->name() != "changelog") << d->name();
  }
  EXPECT_EQ(drivers[0]->description(), "entries both sides added are all kept, the target's first");

  // Case matters for .rs but not for the changelog and prose names. A changelog must have exactly
  // that stem: CHANGELOG.old.md and CHANGELOGS.md fall through to prose. CMakeLists.txt is kept
  // out although it ends in .txt, and an extension on a directory, as in dir.ts/file, does not
  // count.
  struct Case {
    std::string path, driver;  // empty: no driver
  } cases[] = {
      {"src/lib.rs", "rust"},         {"src/lib.RS", ""},          {"CHANGES", "changelog"},
      {"docs/news.TXT", "changelog"}, {"Releases.asciidoc", "changelog"}, {"docs/Changelog.md", "changelog"},
      {"CHANGELOG.old.md", "prose"},  {"changelog-2024.md", "prose"}, {"CHANGELOGS.md", "prose"},
      {"README.md", "prose"},         {"notes/Zazo.Markdown", "prose"}, {"notes.txt", "prose"},
      {"CMakeLists.txt", ""},         {"a.mdx", ""},               {"web/app.mjs", "ts"},
      {"x.jsx", "ts"},                {"types.d.ts", "ts"},         {"dir.ts/file", ""},
      {"tool.pyi", "python"},         {"main.go", "go"},            {"", ""},
  };
  for (const auto& c : cases) {
    const MergeDriver* d = first_dyn_match(drivers, c.path);
    EXPECT_EQ(d ? std::string(d->name()) : std::string(), c.driver) << c.path;
  }
  // The ts driver takes these two as well, but they are JavaScript, so the narrower check must say
  // no.
  EXPECT_FALSE(is_plain_typescript_path("web/app.mjs"));
  EXPECT_FALSE(is_plain_typescript_path("x.jsx"));
  EXPECT_TRUE(is_plain_typescript_path("types.d.ts"));
  EXPECT_TRUE(is_plain_typescript_path("a.cts"));
}

TEST(LineMerge, HunksFromGit) {
  Lines abc{"a", "b", "c"};
  struct Case {
    std::string name, base, ours, theirs;
    // A conflict hunk lists base, ours and theirs in that order; a side that deleted the lines has
    // an empty list. No value at all means the merge was refused, as with a bare line of 41 equal
    // signs, which could not be told from a marker.
    std::optional<std::vector<Hunk>> want;
  } cases[] = {
      {"clean", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", std::vector<Hunk>{CleanHunk{{"A", "b", "C"}}}},
      {"conflict at start and end", "a\n", "x\n", "y\n", std::vector<Hunk>{ConflictHunk{{"a"}, {"x"}, {"y"}}}},
      {"deleted side", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n",
       std::vector<Hunk>{CleanHunk{{"a"}}, ConflictHunk{{"b"}, {}, {"B"}}, CleanHunk{{"c"}}}},
      {"empty base", "", "x\n", "y\n", std::vector<Hunk>{ConflictHunk{{}, {"x"}, {"y"}}}},
      {"git's own markers are content", "<<<<<<< a\n", "<<<<<<< a\nx\n", "<<<<<<< a\n",
       std::vector<Hunk>{CleanHunk{{"<<<<<<< a", "x"}}}},
      {"a 41-character marker line refuses", "a\n", std::string(41, '=') + "\n", "a\n", std::nullopt},
      {"a marker followed by text is content", "a\n", std::string(41, '=') + " x\n", "a\n",
       std::vector<Hunk>{CleanHunk{{std::string(41, '=') + " x"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_file_three_way(c.base, c.ours, c.theirs), c.want) << c.name;

  // Two hundred conflicts: git's status is capped below 128 and still counts.
  std::string base, ours, theirs;
  // Each round gives one clean "keep" hunk and one conflict, so 200 rounds make the 400 hunks
  // expected below.
  for (int i = 0; i < 200; ++i) {
    base += "keep\nx\n";
    ours += "keep\no\n";
    theirs += "keep\nt\n";
  }
  auto many = merge_file_three_way(base, ours, theirs);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 400u);

  // The plain run: union keeps both, "ours" first.
  EXPECT_EQ(run_git_merge_file({"-p", "--union"}, "a\n", "o\n", "t\n"), "o\nt\n");
}

// Additions of both sides are kept with the target's first, and an entry that was edited
// differently on both sides is refused. A line that both added, X in the third case, appears once.
// The result ends in a newline if either side does.
TEST(ChangelogDriver, KeepsBothSidesEntries) {
  auto changelog = make_changelog_driver();
  std::string base = "# Log\n\n- old\n";
  struct Case {
    std::string name;
    std::optional<std::string> base;
    std::string ours, theirs;
    std::optional<std::string> want;
  } cases[] = {
      {"both added above the old entry", base, "# Log\n\n- A\n- old\n", "# Log\n\n- B\n- old\n",
       "# Log\n\n- A\n- B\n- old\n"},
      {"both edited the old entry", base, "# Log\n\n- old!\n", "# Log\n\n- old?\n", std::nullopt},
      {"a line both added is kept once", base, "# Log\n\n- X\n- A\n- old\n", "# Log\n\n- X\n- B\n- old\n",
       "# Log\n\n- X\n- A\n- B\n- old\n"},
      {"no base", std::nullopt, "a\n", "b\n", "a\nb\n"},
      {"one final newline is enough", std::nullopt, "a\n", "b", "a\nb\n"},
      {"no final newline stays so", std::nullopt, "a", "b", "a\nb"},
      {"carriage returns are refused", std::string("# Log\r\n"), "# Log\r\n- A\r\n", "# Log\r\n- B\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The base is turned into a view by hand so that "no base" stays distinct from an empty one.
    // The views point into the case, which outlives the call.
    auto got = changelog->merge(MergeInput{"CHANGELOG.md", c.ours, c.theirs,
                                           c.base ? std::optional<std::string_view>(*c.base) : std::nullopt});
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A base of nothing but blank lines counts as empty, so both entries are kept and the blanks are
  // dropped.
  EXPECT_EQ(keep_both_entries({}, {"", "  "}, {"x"}, {"y"}), (Lines{"x", "y"}));
}

// A driver that refuses unless the texts it is given are free of conflicts
// between the sides, so the adjacent-edit settle hands it the rest.
class FinishingDriver final : public MergeDriver {
 public:
  explicit FinishingDriver(bool finishes) : finishes_(finishes) {}
  std::string_view name() const override { return "finisher"; }
  std::string_view description() const override { return "finishes"; }
  bool handles(std::string_view) const override { return true; }
  std::optional<std::string> merge(const MergeInput& in) const override {
    if (!finishes_) return std::nullopt;
    // Joins both inputs with a plus sign, so a test can read from the result exactly which texts
    // the driver was handed.
    return std::string(in.ours) + "+" + std::string(in.theirs);
  }
  bool keeps_both() const override { return false; }
  bool needs_base() const override { return true; }

 private:
  bool finishes_;
};

TEST(AdjacentSettle, EditsAndSplices) {
  Lines base{"a", "b", "c"};
  // Reduces each side to one edited region of the base, then applies both regions to it. This
  // works only if the regions do not overlap and do not both insert at the same place.
  auto splice = [&](const Lines& o, const Lines& t) {
    return splice_two_edits(base, edit_region(base, o, EditOrder::prefix_first),
                            edit_region(base, t, EditOrder::prefix_first));
  };
  EXPECT_EQ(splice({"A", "b", "c"}, {"a", "B", "c"}), (Lines{"A", "B", "c"}));
  EXPECT_EQ(splice({"a", "x", "b", "c"}, {"a", "y", "b", "c"}), std::nullopt);  // both insert at one place
  // Ours replaces b and c, theirs replaces c alone, so both ranges contain c.
  EXPECT_EQ(splice({"a", "X"}, {"a", "b", "C"}), std::nullopt);                 // overlapping ranges
  // Ours replaces the first line and theirs inserts right after it: the ranges meet but share no
  // line, so both apply.
  EXPECT_EQ(splice({"A", "b", "c"}, {"a", "new", "b", "c"}), (Lines{"A", "new", "b", "c"}));  // touching

  // An inserted line equal to its neighbour: the two alignments differ.
  Lines dup_base{"x", "y"};
  auto pre = edit_region(dup_base, {"x", "x", "y"}, EditOrder::prefix_first);
  auto suf = edit_region(dup_base, {"x", "x", "y"}, EditOrder::suffix_first);
  // Matching from the front uses up the first x and puts the new line at index 1; matching from
  // the back uses up x and y and puts it at index 0. Either reading is correct, so the caller has
  // to name the order.
  EXPECT_EQ(pre.start, 1u);
  EXPECT_EQ(suf.start, 0u);

  FinishingDriver refuses(false), finishes(true);
  auto settle = [&](const MergeDriver& d, std::string b, std::string o, std::string t) {
    return settle_adjacent(d, MergeInput{"f", o, t, std::string_view(b)});
  };
  auto alone = settle(refuses, "a\nb\nc\n", "A\nb\nc\n", "a\nB\nc\n");
  ASSERT_TRUE(alone);
  // The splice alone settles it, so even a refusing driver does no harm and is not reported as
  // having finished.
  EXPECT_EQ(alone->text, "A\nB\nc\n");
  EXPECT_FALSE(alone->driver_finished);
  EXPECT_EQ(settle(refuses, "a\nb", "A\nb", "a\nB")->text, "A\nB");

  // One hunk settled, one where both changed the same line: the partly
  // settled texts go to the driver.
  std::string b2 = "a\nb\nc\nd\ne\nf\ng\n", o2 = "A\nb\nc\nd\ne\nf\nG1\n", t2 = "a\nB\nc\nd\ne\nf\nG2\n";
  // The edits to a and b can be spliced, but g became G1 on one side and G2 on the other. With a
  // driver that refuses the rest, the whole merge is refused; no half-settled text comes back.
  EXPECT_EQ(settle(refuses, b2, o2, t2), std::nullopt);
  auto finished = settle(finishes, b2, o2, t2);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->driver_finished);
  // Both texts given to the driver already carry A and B and differ only in the last line.
  EXPECT_EQ(finished->text, "A\nB\nc\nd\ne\nf\nG1\n+A\nB\nc\nd\ne\nf\nG2\n");

  // Refused in turn: no base to compare with, carriage returns in the text, and one line changed
  // by both sides.
  EXPECT_EQ(settle_adjacent(refuses, MergeInput{"f", "A\n", "B\n", std::nullopt}), std::nullopt);
  EXPECT_EQ(settle(refuses, "a\r\nb\n", "A\r\nb\n", "a\r\nB\n"), std::nullopt);
  EXPECT_EQ(settle(refuses, "a\n", "x\n", "y\n"), std::nullopt);
}

}  // namespace halvorix::zazo_drivers_test
