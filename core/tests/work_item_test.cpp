/*
 * Checks the JSON form of work items, attempts and causes in both directions, and the helpers that
 * fill a work item from the output of a failed check. One sample item is written, compared byte
 * for byte and read back; malformed texts are then matched against exact error messages with their
 * columns. The later tests cover cutting a diff, shortening a list of names, and build_work_item,
 * which brings the failure names, the excerpt and the cut diff together.
 */
#include "core/work_item.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::work_item_test {

// A text that reads without error gives "accepted", so a wrongly accepted input shows up as an
// ordinary mismatch against the expected message.
template <class T>
std::string refusal(std::string_view json) {
  auto r = base::from_json<T>(json);
  return r ? std::string("accepted") : r.error().message();
}

// Standing and causes stay empty here, so the first comparison can show that empty ones are not
// written at all.
WorkItem sample_item() {
  WorkItem w;
  w.repo = "acme/widgets";
  w.branch = "fix-1";
  w.to = "main";
  w.head = "abc123";
  w.check = "test";
  w.repro = "cargo test -p core";
  w.excerpt = "FAIL [ 0.1s] core t1";
  w.changed = {"src/a.rs"};
  w.diff = "diff --git a/src/a.rs b/src/a.rs";
  w.attempts = {Attempt{1, "fix the test", std::nullopt, "no change", std::nullopt}};
  w.failed = {"core t1"};
  return w;
}

TEST(WorkItem, JsonForms) {
  WorkItem w = sample_item();
  std::string text = base::to_json(w);
  // The comparison fixes the order of keys and the treatment of absent values: a missing pushed is
  // written as null, while a missing host is left out.
  EXPECT_EQ(text,
            R"({"repo":"acme/widgets","branch":"fix-1","to":"main","head":"abc123","check":"test",)"
            R"("repro":"cargo test -p core","excerpt":"FAIL [ 0.1s] core t1","changed":["src/a.rs"],)"
            R"("diff":"diff --git a/src/a.rs b/src/a.rs","attempts":[{"n":1,"prompt":"fix the test",)"
            R"("pushed":null,"summary":"no change"}],"failed":["core t1"]})");
  EXPECT_EQ(base::from_json<WorkItem>(text).value(), w);

  w.standing = {"row size"};
  EXPECT_NE(base::to_json(w).find(R"("failed":["core t1"],"standing":["row size"]})"), std::string::npos);
  // The first cause has neither a change number nor an intent, and both keys must vanish from its
  // JSON. The second has both, so together they cover the two forms.
  w.causes = {Cause{std::nullopt, "Bump deps", "", "def456", 1700000000, {"Cargo.lock"}},
              Cause{42, "Refactor", "split the module", "aaa111", 1700000100, {}}};
  w.attempts.push_back(Attempt{2, "again", "c0ffee", "pushed a fix", "box-3"});
  text = base::to_json(w);
  EXPECT_NE(text.find(R"({"title":"Bump deps","commit":"def456","landed_at":1700000000,"files":["Cargo.lock"]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"change":42,"title":"Refactor","intent":"split the module")"), std::string::npos);
  EXPECT_NE(text.find(R"({"n":2,"prompt":"again","pushed":"c0ffee","summary":"pushed a fix","host":"box-3"})"),
            std::string::npos);
  EXPECT_EQ(base::from_json<WorkItem>(text).value(), w);
}

TEST(WorkItem, ReaderDefaultsAndMessages) {
  // The unknown key "extra" is skipped, and failed and standing may be absent: both read as empty
  // lists.
  auto no_failed = base::from_json<WorkItem>(
      R"({"repo":"r","branch":"b","to":"t","head":"h","check":"c","repro":"x","excerpt":"e",)"
      R"("changed":[],"diff":"","attempts":[],"extra":1})");
  ASSERT_TRUE(no_failed) << no_failed.error().to_string();
  EXPECT_TRUE(no_failed->failed.empty());
  EXPECT_TRUE(no_failed->standing.empty());

  struct Bad {
    std::string (*read)(std::string_view);
    const char* json;
    const char* message;
  };
  // Columns count from 1 and point at the last byte read when the error was found. For a repeated
  // key that is the closing quote of its second name, column 18; for a short array it is the
  // closing bracket, column 13 in the three-value work item.
  const std::vector<Bad> bad = {
      {refusal<WorkItem>,
       R"({"repo":"r","branch":"b","to":"t","head":"h","check":"c","repro":"x","excerpt":"e","changed":[],"diff":""})",
       "missing field `attempts` at line 1 column 106"},
      {refusal<WorkItem>, R"({"repo":"r","repo":"s"})", "duplicate field `repo` at line 1 column 18"},
      {refusal<WorkItem>, R"(["r","b","t"])",
       "invalid length 3, expected struct WorkItem with 13 elements at line 1 column 13"},
      {refusal<WorkItem>, "5", "invalid type: integer `5`, expected struct WorkItem at line 1 column 1"},
      {refusal<Attempt>, R"([1,"p"])", "invalid length 2, expected struct Attempt with 5 elements at line 1 column 7"},
      {refusal<Attempt>, R"({"n":1,"prompt":"p"})", "missing field `summary` at line 1 column 20"},
      {refusal<Cause>, "[7]", "invalid length 1, expected struct Cause with 6 elements at line 1 column 3"},
      // `files` is the sixth value of a cause and is required.
      {refusal<Cause>, R"([7,"t","i","c",5])",
       "invalid length 5, expected struct Cause with 6 elements at line 1 column 17"},
      // A work item without its diff does not read; nor one too long.
      {refusal<WorkItem>,
       R"({"repo":"r","branch":"b","to":"t","head":"h","check":"c","repro":"x","excerpt":"e","changed":[],"attempts":[]})",
       "missing field `diff` at line 1 column 110"},
      {refusal<WorkItem>, R"(["r","b","t","h","c","x","e",[],"",[],[],[],[],1])",
       "trailing characters at line 1 column 48"},
      {refusal<Attempt>, R"({"n":"1","prompt":"p","summary":"s"})",
       "invalid type: string \"1\", expected u32 at line 1 column 8"},
  };
  for (const auto& b : bad) EXPECT_EQ(b.read(b.json), b.message) << b.json;

  // Array forms: an attempt's later optional members may be left off, a cause's too.
  EXPECT_EQ(base::from_json<Attempt>(R"([1,"p",null,"s"])").value(),
            (Attempt{1, "p", std::nullopt, "s", std::nullopt}));
  EXPECT_EQ(base::from_json<Cause>(R"([7,"t","i","c",5,["f"]])").value(),
            (Cause{7, "t", "i", "c", 5, {"f"}}));

  // An attempt of three keys has no push and no host; unknown keys are
  // ignored in all three records.
  EXPECT_EQ(base::from_json<Attempt>(R"({"n":2,"prompt":"p","summary":"s","extra":[1]})").value(),
            (Attempt{2, "p", std::nullopt, "s", std::nullopt}));
  const Cause quiet{std::nullopt, "t", "", "c", 9, {}};
  EXPECT_EQ(base::to_json(quiet), R"({"title":"t","commit":"c","landed_at":9,"files":[]})");
  // A null change reads the same as an absent one, and the missing intent becomes an empty string.
  EXPECT_EQ(base::from_json<Cause>(R"({"title":"t","commit":"c","landed_at":9,"files":[],"x":0,"change":null})").value(),
            quiet);
  // The positional work item may leave off everything after `attempts`.
  auto positional = base::from_json<WorkItem>(R"(["r","b","t","h","c","x","e",[],"d",[]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->diff, "d");
  EXPECT_TRUE(positional->failed.empty());

  EXPECT_EQ(base::to_json(WorkKind::rebase), R"("rebase")");
  EXPECT_EQ(base::from_json<WorkKind>(R"("advice")").value(), WorkKind::advice);
  EXPECT_EQ(base::from_json<WorkKind>(R"("merge")").error().message(),
            "unknown variant `merge`, expected one of `fix`, `rebase`, `advice` at line 1 column 7");
}

TEST(WorkItem, CutDiff) {
  std::string exact(40000, 'a');
  // The limit is inclusive: a diff of exactly 40000 bytes comes back without a note.
  EXPECT_EQ(cut_diff(exact, 40000), exact);

  std::string over(40001, 'a');
  // The note gives the limit and the full size, not the number of bytes kept, and its own length
  // comes on top of the limit.
  EXPECT_EQ(cut_diff(over, 40000), std::string(40000, 'a') + "\n… (diff cut at 40000 bytes of 40001)");

  // The limit falls inside "é" (bytes 39999 and 40000): the cut steps back.
  std::string split(39999, 'a');
  split += "é";
  EXPECT_EQ(cut_diff(split, 40000), std::string(39999, 'a') + "\n… (diff cut at 40000 bytes of 40001)");

  // With line feeds the cut is at the last one before the limit.
  std::string lines = "line one\nline two\nline three";
  // The first two lines with their feeds take 18 bytes, so byte 20 falls inside the third line,
  // which is dropped whole. One line feed, not two, stands before the note.
  EXPECT_EQ(cut_diff(lines, 20), "line one\nline two\n… (diff cut at 20 bytes of 28)");
  // The only line feed is at byte 0, so no text of the diff is kept.
  EXPECT_EQ(cut_diff("\nabcdef", 3), "\n… (diff cut at 3 bytes of 7)");
}

TEST(WorkItem, LabelWithList) {
  EXPECT_EQ(label_with_list("red", {}), "red");
  EXPECT_EQ(label_with_list("red", {"a", "b", "c"}), "red: a, b, c");
  // Three names are shown and the rest are counted.
  EXPECT_EQ(label_with_list("red", {"a", "b", "c", "d", "e"}), "red: a, b, c +2 more");
}

TEST(WorkItem, BuiltFromACheckOutput) {
  // The output holds two kinds of failure: a table row with tabs and a test line starting with
  // FAIL. Compiling and done are noise around them.
  const std::string output =
      "   Compiling core v0.1.0\n"
      "size\tFAIL\t812/700\n"
      "FAIL [ 0.2s] (1/3) core tests::b\n"
      "done\n";
  WorkItemSource src{"acme/w", "fix", "main", "h1", "test", "cargo test", output, nullptr,
                     {"src/b.rs"}, std::string(50000, 'd')};
  WorkItem all = build_work_item(src);
  // A table row is named by its first field and its ratio, while a test line loses its status,
  // time and counter.
  EXPECT_EQ(all.failed, (std::vector<std::string>{"size 812/700", "core tests::b"}));
  EXPECT_TRUE(all.standing.empty());
  // The excerpt starts at the first failure, so the compile line is gone, but what follows the
  // failures is kept.
  EXPECT_EQ(all.excerpt, "size\tFAIL\t812/700\nFAIL [ 0.2s] (1/3) core tests::b\ndone");
  EXPECT_EQ(all.changed, std::vector<std::string>{"src/b.rs"});
  EXPECT_TRUE(all.diff.ends_with("… (diff cut at 40000 bytes of 50000)"));

  // Red on the target too: the own set splits the rows.
  std::set<std::string> own = {"core tests::b", "lint-x"};
  // The item is built with a pointer to this set, which must stay alive during the call. Names in
  // the set become failed, even "lint-x", which the output does not mention; the row outside the
  // set moves to standing.
  src.own = &own;
  WorkItem split = build_work_item(src);
  EXPECT_EQ(split.failed, (std::vector<std::string>{"core tests::b", "lint-x"}));
  EXPECT_EQ(split.standing, std::vector<std::string>{"size 812/700"});

  // Failures that are all table rows get the focused excerpt.
  src.output = "build ok\nsize\tFAIL\t812/700\ntime\tOK\t1/2\n";
  src.own = nullptr;
  // With no test line among the failures, only the failing row is kept. The passing row and the
  // build line are dropped.
  EXPECT_EQ(build_work_item(src).excerpt, "size\tFAIL\t812/700");
}

}  // namespace halvorix::core::work_item_test
