/*
 * Feeds hand-made command output, name lists and lookup tables to small list-building functions
 * and compares the whole list that comes back, so order, duplicates and dropped items count as
 * much as the values. The cases are independent and keep no state between them. The test names
 * share one suite and the unnamed namespaces of this file are one scope, so a new test or helper
 * type needs a name not yet used in any of the blocks.
 */
#include "exec/list_builders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvorix::exec {
namespace {

// A line counts when its mark is followed by a blank; the rest of the line is the value, trimmed
// at both ends. So "  dist \r" gives "dist", while the mark with "x" joined to it is a different
// word and is dropped.
TEST(ListBuilders, KeepTheLinesOfTheirMarkInOrder) {
  EXPECT_TRUE(missing_outputs({}).empty());
  EXPECT_EQ(missing_outputs({"halvorix-missing-output  dist \r", "noise", "halvorix-missing-output b c",
                             "halvorix-missing-outputx"}),
            (std::vector<std::string>{"dist", "b c"}));
  EXPECT_TRUE(reached_names({}).empty());
  // The result holds string views, so the lines live in a named vector that outlasts the
  // comparison.
  const std::vector<std::string> lines{"uid 1001", "reaches /srv/home", "reaches", "reaches /tmp/x y"};
  // The bare "reaches" has no name and adds nothing, and "/tmp/x y" keeps its inner space because
  // the name is the rest of the line, not its next word.
  EXPECT_EQ(reached_names(lines), (std::vector<std::string_view>{"/srv/home", "/tmp/x y"}));
}

}  // namespace
}  // namespace halvorix::exec

namespace halvorix::exec {
namespace {

TEST(ListBuilders, SplitCommandOutputIntoWordsAndFindChildren) {
  EXPECT_TRUE(output_lines_words("").empty());
  EXPECT_TRUE(space_split("").empty());
  // Mixes both line endings and leaves the last line without one: the "\r" must not stick to "c1",
  // and "c9 c8" must still count as a fourth line.
  const auto lines = output_lines_words("c3 c2 c1\r\nc2 c0\nroot\nc9 c8");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (std::vector<std::string_view>{"c3", "c2", "c1"}));
  EXPECT_EQ(lines[3], (std::vector<std::string_view>{"c9", "c8"}));
  // A line of one word (a root commit) is never a child, even of itself.
  EXPECT_EQ(children_of(lines, {"c2", "root"}), std::vector<std::string>{"c3"});
  // The first word of a line is the child and the words after it are its parents: c1 stands behind
  // c3, c0 behind c2, and c8 behind c9.
  EXPECT_EQ(children_of(lines, {"c1", "c0", "c8"}), (std::vector<std::string>{"c3", "c2", "c9"}));
  EXPECT_TRUE(children_of({}, {"c1"}).empty());
}

TEST(ListBuilders, QuoteWordsForTheShell) {
  EXPECT_TRUE(quoted_words({}).empty());
  EXPECT_TRUE(shell_quoted_words(std::nullopt, {}).empty());
  // A single quote cannot stand inside single quotes, so the quoted text is closed, an escaped
  // quote is put in, and the quoting opens again.
  EXPECT_EQ(quoted_words({"a b", "it's"}), (std::vector<std::string>{"'a b'", "'it'\\''s'"}));
  // The program comes first and is quoted like its arguments. Quoting keeps the shell from running
  // $(x), and the byte ff, which is not valid UTF-8, turns into the three bytes of U+FFFD.
  EXPECT_EQ(shell_quoted_words("sudo", {"$(x)", std::string("\xff")}),
            (std::vector<std::string>{"'sudo'", "'$(x)'", "'\xef\xbf\xbd'"}));
}

TEST(ListBuilders, CpuFieldsReadAllOrFail) {
  auto read = cpu_fields(" 10 20  30 ");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<uint64_t>{10, 20, 30}));
  // Empty text is a success with no fields, which differs from the failure that one bad word
  // causes below.
  EXPECT_TRUE(cpu_fields("")->empty());
  EXPECT_FALSE(cpu_fields("1 2 x"));
  // One negative field fails the whole read; the 1 before it is not handed back as a partial
  // result.
  EXPECT_FALSE(cpu_fields("1 -2"));
}

// The owners of a job's processes that the watchdog follows besides the
// job itself: never root's, never its own, never one of a process it does
// not know.
TEST(ListBuilders, OtherIdsLeaveOutRootTheExcludedAndTheUnknown) {
  // Process 13 is known but has no known owner, while 99, asked for below, is not in the table at
  // all; both must be left out.
  const std::map<uint32_t, std::optional<uint32_t>> table = {
      {10, 1001}, {11, 0}, {12, 500}, {13, std::nullopt}, {14, 1002}};
  // 10 gives 1001 and 14 gives 1002; 11 is root's, 12 belongs to the excluded 500, and 13 and 99
  // have no owner to give.
  EXPECT_EQ(other_ids({10, 11, 12, 13, 14, 99}, table, 500), (std::vector<uint32_t>{1001, 1002}));
  // With no id excluded, 500 stays, and it comes before 1001 although process 10 sorts ahead of
  // process 12 in the table.
  EXPECT_EQ(other_ids({12, 10}, table, std::nullopt), (std::vector<uint32_t>{500, 1001}));
  EXPECT_TRUE(other_ids({}, table, std::nullopt).empty());
}

// Number 1 stands for the bare name and a higher number n for "w~n". Counting starts at the
// counter and steps over taken names until enough are made: with "w~2" taken and three wanted, the
// result is w, w~3 and w~4.
TEST(ListBuilders, UniqueNamesPassOverTakenOnes) {
  struct Case {
    uint32_t counter;
    std::vector<std::string> taken;
    std::string extra;
    uint32_t count;
    std::set<std::string> made;
  };
  const std::vector<Case> cases = {
      {1, {"w", "w~2"}, "", 1, {"w~3"}},
      {1, {}, "w", 2, {"w~2", "w~3"}},
      {1, {"w~2"}, "", 3, {"w", "w~3", "w~4"}},
      {4, {}, "", 1, {"w~4"}},
      {1, {}, "", 0, {}},
  };
  for (const Case& c : cases) {
    // The set is filled by the call, so each case needs a new one, or names from the row before
    // would stay in it.
    std::set<std::string> out;
    unique_names("w", c.counter, c.taken, c.extra, c.count, out);
    EXPECT_EQ(out, c.made) << c.counter << " " << c.count;
  }
}

}  // namespace
}  // namespace halvorix::exec

namespace halvorix::exec {
namespace {

// kept_names takes a map of this local type, so it has to be generic over the entry type and needs
// just the `off` member.
struct Switchable {
  bool off = false;
};
struct Named {
  std::string name;
};

TEST(ListBuilders, LinesWordsAndNamesOfOutputAndTables) {
  // Every builder gives an empty list for empty input.
  EXPECT_TRUE(known_lines({}, {"a"}).empty());
  EXPECT_TRUE(clean_lines("").empty());
  EXPECT_TRUE(whitespace_words(" \t\n").empty());
  EXPECT_TRUE(added_targets({}).empty());

  // Lines are trimmed before they are compared with the known ones, and a repeated line is kept,
  // so "  ok \r" and "ok" both count.
  EXPECT_EQ(known_lines({"  ok \r", "", "  ", "other", "ok"}, {"ok", "x"}),
            (std::vector<std::string_view>{"ok", "ok"}));
  // Escape sequences other than colours go too: "\x1b[K" clears to the end of a line, and its K
  // must not be left in front of "end".
  EXPECT_EQ(clean_lines("\x1b[1;31merror\x1b[0m: x\r\nplain\n\x1b[Kend"),
            (std::vector<std::string>{"error: x", "plain", "end"}));
  EXPECT_EQ(whitespace_words("  a\tb\n\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  // A prefix with nothing after it names no target, and "rust-targetx" lacks the closing dash.
  EXPECT_EQ(added_targets({"rust-target-x86_64", "rust-target-", "tool", "rust-targetx"}),
            (std::vector<std::string>{"x86_64"}));
  // The limit is exclusive: 7 drops out together with 9.
  EXPECT_EQ(decimal_texts({1, 7, 3, 9}, 7), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(unflagged_names({{"a", true}, {"b", false}, {"c", false}}), (std::vector<std::string>{"b", "c"}));
  // A name counts as set once a row holds it as true. a is set in r1 and c in r2, while b is there
  // with false, so b is left.
  EXPECT_EQ(unset_names({"a", "b", "c"}, {{"r1", {{"a", true}, {"b", false}}}, {"r2", {{"c", true}}}}),
            (std::vector<std::string>{"b"}));
  const std::map<std::string, std::string, std::less<>> map{{"a", "1"}, {"c", "3"}};
  // Matches from the first list come before those from the second, and x and y, which the map
  // lacks, leave no gap.
  EXPECT_EQ(mapped_values({"c", "x"}, {"a", "y"}, map), (std::vector<std::string_view>{"3", "1"}));

  // A name the map does not know is kept.
  const std::map<std::string, Switchable> entries{{"off", {true}}, {"on", {false}}};
  EXPECT_EQ(kept_names({"off", "on", "unknown"}, entries), (std::vector<std::string>{"on", "unknown"}));
  const std::map<std::string, uint32_t> counts{{"a", 0}, {"b", 2}};
  // A count of zero is treated like a missing name, so a goes the same way as c.
  EXPECT_EQ(present_names({"a", "b", "c"}, counts), (std::vector<std::string>{"b"}));
  const std::map<std::string, bool> known{{"cargo", true}};
  // The flag decides whether the table is consulted: cargo stays here although the table has it,
  // and goes in the next call. git-history is left out both times.
  EXPECT_EQ(tool_names({"git-history", "cargo", "nextest"}, false, known),
            (std::vector<std::string>{"cargo", "nextest"}));
  EXPECT_EQ(tool_names({"git-history", "cargo", "nextest"}, true, known), (std::vector<std::string>{"nextest"}));
  EXPECT_EQ(tool_names({"cargo"}, true, std::map<std::string, bool>{}), (std::vector<std::string>{"cargo"}));
  // The order of the indexes is kept, and 9, past the end of three entries, is skipped.
  EXPECT_EQ(names_at({2, 0, 9}, std::vector<Named>{{"a"}, {"b"}, {"c"}}), (std::vector<std::string>{"c", "a"}));

  // A fact recorded exactly a day ago is not stale; a second more is.
  const uint64_t now = 1'000'000;
  const std::map<std::string, RecordedFact, std::less<>> facts{
      {"day", {now - 86'400, false}}, {"older", {now - 86'401, false}}, {"kept", {now - 900'000, true}}};
  // "kept" is 900,000 seconds old but its second field exempts it from ageing, and "none" has no
  // recorded fact, which counts as stale.
  EXPECT_EQ(stale_names({"day", "older", "kept", "none"}, facts, now), (std::vector<std::string>{"older", "none"}));
}

// Build-cache directory entries of two kinds, and a tool table whose
// provisioner has a download for some tools only.
TEST(ListBuilders, CachePathsAreQuotedAndToolsGiveTheirDownloads) {
  struct Dir {
    std::string path;
    bool output = false;
  };
  const std::vector<Dir> dirs{{"target/", true}, {"node_modules", false}, {"it's//", true}, {"/", true}};
  const auto outputs = [](const Dir& d) { return d.output; };
  const auto packages = [](const Dir& d) { return !d.output; };
  // Each pair holds a result and the list it must equal. "it's//" keeps its slashes in the plain
  // form and loses both in the trimmed one; "/" is trimmed to nothing but still yields '', so it
  // remains one word for the shell.
  for (const auto& [got, want] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {quoted_plain_paths(dirs, packages), {"'node_modules'"}},
           {quoted_plain_paths(dirs, outputs), {"'target/'", "'it'\\''s//'", "'/'"}},
           // Every trailing slash goes before the quoting, two as well as one.
           {quoted_trimmed_paths(dirs, outputs), {"'target'", "'it'\\''s'", "''"}},
           {quoted_trimmed_paths(std::vector<Dir>{}, outputs), {}}})
    EXPECT_EQ(got, want);

  struct Tool {
    bool for_this_machine = false;
  };
  // A std::map walks its keys in order, so bazel's address comes before zstd's although zstd is
  // written first.
  const std::map<std::string, Tool> tools{{"zstd", {true}}, {"cargo", {false}}, {"bazel", {true}}};
  const auto download = [](const std::string& name, const Tool& t) -> std::optional<std::string> {
    // A tool without a download is passed over, so cargo leaves no empty entry in the result.
    if (!t.for_this_machine) return std::nullopt;
    return "https://example.com/" + name;
  };
  EXPECT_EQ(tool_artifacts(tools, download),
            (std::vector<std::string>{"https://example.com/bazel", "https://example.com/zstd"}));
  EXPECT_TRUE(tool_artifacts(std::map<std::string, Tool>{}, download).empty());
}

}  // namespace
}  // namespace halvorix::exec
