// The readers of one line of the JSON-lines logs (per-test history, goal
// series, push and heal logs) and of a host's report: what reads, what each
// record fills in for an absent key, and the first reading error of a
// broken line with its exact words.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/service/booking/test_history.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "exec/remote/host_wire.hpp"
#include "testing/reader_text.hpp"

namespace halvorix::daemon {
namespace {

// Feeds short JSON texts to the log, report and join readers and checks either the parsed record
// or the error they return. A good line is asserted to have parsed before its result is
// dereferenced and its fields compared. Broken lines go in tables through check_cases, where a
// lambda passes each result to bare, so a row compares "ok" or the message without its position.
// run_line and push_with build whole lines around the part that a row varies. The tests share only
// constant text, so they can run in any order.
template <class T>
std::string bare(const Result<T>& r) {
  return testing::bare_reader_text(r);
}

// Both members are views and own nothing. Rows built by run_line or push_with view temporary
// strings, which live until the end of the full expression, here the whole check_cases call.
// Moving such a table into a named vector would leave its views dangling.
struct Case {
  std::string_view line;
  std::string_view want;  // "ok" or the reader's bare text
};

// EXPECT and not ASSERT, so one failing row does not hide the rows after it; the line itself is
// printed because rows carry no name.
void check_cases(const std::function<std::string(std::string_view)>& read, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read(c.line), c.want) << c.line;
}

// The members stand without their braces, and `own`, which has no default, is left out on purpose:
// run_line("") is therefore the line with exactly one required key missing.
constexpr std::string_view kRunHead =
    R"("at":5,"repo":"acme/api","check":"unit","move":"m1","target":"main","backend":"local","key":"k1")";

// In the format string `{{` and `}}` are literal braces and the two `{}` between them take the
// head and the tail. A tail must be empty or begin with a comma, as in `,"own":false`, or the line
// is not valid JSON.
std::string run_line(std::string_view tail) { return fmt::format("{{{}{}}}", kRunHead, tail); }

TEST(LogLines, TestRunReadsDefaultsAndNestedRecords) {
  auto bare_run = test_run_from_json(run_line(R"(,"own":false)"));
  ASSERT_TRUE(bare_run) << bare_run.error().to_string();
  EXPECT_EQ(bare_run->commit, "");
  EXPECT_FALSE(bare_run->own);
  EXPECT_TRUE(bare_run->prior.empty());
  EXPECT_TRUE(bare_run->tests.empty());

  // One line mixes the accepted forms: a nested record may be an object or an array of its fields
  // in order, a status may be a plain name or an object with a null value, and an unknown key such
  // as `extra` is skipped with all its nesting. Seconds may be left out, as in t2, or null, as in
  // t3, and both read as nullopt.
  auto full = test_run_from_json(run_line(
      R"(,"own":true,"commit":"c0","extra":{"deep":[1,[2]]},)"
      R"("prior":{"b":{"runs":1,"fails":1},"a":[4,2],"b":{"runs":9,"fails":3}},)"
      R"("tests":[{"name":"t1","status":"fail","secs":3},["t2","pass"],{"name":"t3","status":{"skip":null},"secs":null}])"));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->commit, "c0");
  ASSERT_EQ(full->prior.size(), 2u);
  // `b` comes first in the line, yet `a` is first here: entries are kept in key order, not line
  // order.
  EXPECT_EQ(full->prior.begin()->first, "a");
  EXPECT_EQ(full->prior.at("a"), (core::Prior{4, 2}));
  EXPECT_EQ(full->prior.at("b"), (core::Prior{9, 3}));  // the later member wins
  ASSERT_EQ(full->tests.size(), 3u);
  EXPECT_EQ(full->tests[0], (core::Test{"t1", core::TestStatus::fail, 3.0}));
  EXPECT_EQ(full->tests[1], (core::Test{"t2", core::TestStatus::pass, std::nullopt}));
  EXPECT_EQ(full->tests[2], (core::Test{"t3", core::TestStatus::skip, std::nullopt}));

  // The daemon's own line reads back as it was written.
  EXPECT_EQ(read_test_run(write_test_run(*full)), *full);
}

// When several keys are missing, one is named: the second row lacks both `repo` and `own` and
// reports `repo`. In array form the length in the message is the index of the first absent element
// without a default: four elements give 5, because the fifth, `commit`, may be absent and `target`
// after it may not. An element beyond the eleventh is trailing characters. 4294967296 is 2^32, one
// more than a u32 holds.
TEST(LogLines, TestRunErrors) {
  check_cases([](std::string_view l) { return bare(test_run_from_json(l)); },
              {
                  {run_line(""), "missing field `own`"},
                  {R"({"at":5,"check":"c","move":"m","target":"t","backend":"b","key":"k"})", "missing field `repo`"},
                  {run_line(R"(,"own":true,"commit":null)"), "invalid type: null, expected a string"},
                  {run_line(R"(,"own":1)"), "invalid type: integer `1`, expected a boolean"},
                  {run_line(R"(,"own":true,"prior":null)"), "invalid type: null, expected a map"},
                  {run_line(R"(,"own":true,"tests":null)"), "invalid type: null, expected a sequence"},
                  {run_line(R"(,"own":true,"tests":[{"name":"t","status":"PASS"}])"),
                   "unknown variant `PASS`, expected one of `skip`, `pass`, `fail`"},
                  {run_line(R"(,"own":true,"tests":[{"name":"t","status":null}])"), "expected value"},
                  {run_line(R"(,"own":true,"tests":[{"name":"t"}])"), "missing field `status`"},
                  {run_line(R"(,"own":true,"prior":{"t":{"runs":4294967296,"fails":0}})"),
                   "invalid value: integer `4294967296`, expected u32"},
                  {run_line(R"(,"own":true,"prior":{"t":[1]})"), "invalid length 1, expected struct Prior with 2 elements"},
                  {R"({"at":-1})", "invalid value: integer `-1`, expected u64"},
                  {R"({"at":1.0})", "invalid type: floating point `1.0`, expected u64"},
                  {R"({"at":5,"at":6})", "duplicate field `at`"},
                  {R"("run")", "invalid type: string \"run\", expected struct Run"},
                  {R"([5,"r","c","m"])", "invalid length 5, expected struct Run with 11 elements"},
                  {R"([5,"r","c","m","x","t","b","k",true,{},[],1])", "trailing characters"},
              });
  // The position of a missing key is just after the object's `}`.
  auto missing = test_run_from_json(run_line(""));
  // The table above drops positions, so this one case checks the full text. The line has no
  // newline, so its size is also the column.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), fmt::format("missing field `own` at line 1 column {}", run_line("").size()));
}

// The same line that reads as a full run reads here for `at` alone, the other keys being skipped.
// A repeated `at` is still an error, unlike a repeated key inside a map such as `prior`, where the
// later value wins.
TEST(LogLines, AtReadsTheStampAlone) {
  auto whole_run = at_from_json(run_line(R"(,"own":true,"tests":[["t","pass"]])"));
  ASSERT_TRUE(whole_run);
  EXPECT_EQ(whole_run->at, 5u);
  auto short_form = at_from_json("[7]");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->at, 7u);
  check_cases([](std::string_view l) { return bare(at_from_json(l)); },
              {
                  {"[]", "invalid length 0, expected struct At with 1 element"},
                  {R"({"at":1,"at":2})", "duplicate field `at`"},
                  {R"({"other":1})", "missing field `at`"},
                  {"null", "invalid type: null, expected struct At"},
                  {"", "EOF while parsing a value"},
              });
}

TEST(LogLines, GoalSeries) {
  // `b` occurs twice in the map, so its depth ends as 3 and not 1.
  auto sample = goal_sample_from_json(R"({"at":9,"depth":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(sample->depth, (std::map<std::string, uint64_t>{{"a", 2}, {"b", 3}}));
  auto empty = goal_sample_from_json("[9,{}]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->depth.empty());

  // Only the last element, `by`, may be left out, and it then reads as an empty string. Absent is
  // not the same as null: the table below refuses `"by":null`.
  auto claim = goal_claim_from_json(R"(["acme/api","fix",3,4])");
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim, (GoalClaim{"acme/api", "fix", 3, 4, ""}));

  // `change` is optional, so null is accepted and reads as no value. The keys left out take zero
  // or empty text, and joining the three strings checks them together.
  auto landing = goal_landing_from_json(
      R"({"repo":"r","to":"main","change":null,"head":"h","commit":"c","at":5,"green":4,"junk":[{"x":null}]})");
  ASSERT_TRUE(landing) << landing.error().to_string();
  EXPECT_FALSE(landing->change);
  EXPECT_EQ(landing->fix_lane, 0u);
  EXPECT_EQ(landing->before + landing->title + landing->intent, "");
  // The array form depends on field order: `before`, `title`, `intent` and `fix_lane` are the last
  // four of eleven. Reordering the record's fields would change what such a line means.
  auto numbered = goal_landing_from_json(R"(["r","main",12,"h","c",5,4,"b","t","i",1])");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->change, 12u);
  EXPECT_EQ(numbered->fix_lane, 1u);

  check_cases([](std::string_view l) { return bare(goal_sample_from_json(l)); },
              {
                  {R"({"at":1})", "missing field `depth`"},
                  {R"({"at":1,"depth":null})", "invalid type: null, expected a map"},
                  {R"({"at":1,"depth":{"r":-2}})", "invalid value: integer `-2`, expected u64"},
                  {"[1]", "invalid length 1, expected struct Sample with 2 elements"},
              });
  check_cases([](std::string_view l) { return bare(goal_claim_from_json(l)); },
              {
                  {R"({"repo":"r","from":"f","raised":1,"at":2,"by":null})", "invalid type: null, expected a string"},
                  {R"({"repo":"r","from":"f"})", "missing field `raised`"},
                  {"[1]", "invalid type: integer `1`, expected a string"},
              });
  // The two-element row reports length 3, not 2: the third element, `change`, may be absent, so
  // the first one really missed is `head` at index 3.
  check_cases([](std::string_view l) { return bare(goal_landing_from_json(l)); },
              {
                  {R"({"repo":"r","to":"m","head":"h","commit":"c","at":5})", "missing field `green`"},
                  {R"({"repo":"r","to":"m","head":"h","commit":"c","at":5,"green":1,"fix_lane":true})",
                   "invalid type: boolean `true`, expected u64"},
                  {R"(["r","m"])", "invalid length 3, expected struct Landing with 11 elements"},
              });
}

// FILES is a bare word and not JSON, so this text parses only after push_with has put a value in
// its place.
constexpr std::string_view kPush =
    R"({"at":1,"repo":"r","from":"f","number":7,"old":"o","new":"n","to":"t","onto":"x","by":"b","reason":"why",)"
    R"("files":FILES,"result":"pushed"})";

// The search is case-sensitive, so it passes over the key `files` and finds the placeholder. The 5
// is the length of FILES; a template without that word would make replace throw out_of_range.
std::string push_with(std::string_view files) {
  std::string s(kPush);
  s.replace(s.find("FILES"), 5, files);
  return s;
}

TEST(LogLines, PushAndHeal) {
  auto push = push_from_json(push_with(R"([["a.txt","ours"],["b.txt","theirs"]])"));
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(push->new_, "n");
  ASSERT_EQ(push->files.size(), 2u);
  EXPECT_EQ(push->files[1], (std::pair<std::string, std::string>{"b.txt", "theirs"}));
  EXPECT_EQ(push_from_json(push_line(*push)), *push);
  auto no_files = push_from_json(push_with("[]"));
  ASSERT_TRUE(no_files);
  EXPECT_TRUE(no_files->files.empty());

  // The row with `"7"` keeps FILES in its text. That does no harm, because `number` comes earlier
  // in the line and reading stops at the first error. A file entry must have exactly two elements:
  // one is an invalid length, a third is trailing characters.
  check_cases([](std::string_view l) { return bare(push_from_json(l)); },
              {
                  {push_with("null"), "invalid type: null, expected a sequence"},
                  {R"({"at":1,"repo":"r","from":"f","number":7,"old":"o","new":"n","to":"t","onto":"x","by":"b",)"
                   R"("reason":"why","result":"pushed"})",
                   "missing field `files`"},
                  {push_with(R"([["a"]])"), "invalid length 1, expected a tuple of size 2"},
                  {push_with(R"([["a","b","c"]])"), "trailing characters"},
                  {push_with(R"(["a"])"), "invalid type: string \"a\", expected a tuple of size 2"},
                  {std::string(kPush).replace(std::string(kPush).find("7"), 1, "\"7\""),
                   "invalid type: string \"7\", expected u64"},
                  {R"({"at":1,"at":1})", "duplicate field `at`"},
              });

  // All four fields are required, so three elements are refused with length 3, the index of the
  // absent `detail`.
  auto heal = heal_from_json(R"([3,"restart","tenant acme","stuck pass"])");
  ASSERT_TRUE(heal);
  EXPECT_EQ(heal->subject, "tenant acme");
  check_cases([](std::string_view l) { return bare(heal_from_json(l)); },
              {
                  {R"({"at":3,"kind":"k"})", "missing field `subject`"},
                  {R"([3,"k","s"])", "invalid length 3, expected struct Heal with 4 elements"},
                  {R"({"at":3,"kind":null,"subject":"s","detail":"d"})", "invalid type: null, expected a string"},
              });
}

// With a default for each field, an empty array is a full report, where the At reader refuses `[]`
// with length 0.
TEST(LogLines, HostReportTakesDefaultsForEveryKey) {
  for (std::string_view empty : {"{}", "[]"}) {
    auto r = base::from_json<exec::Report>(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(*r, exec::Report{}) << empty;
  }
  // The integer 2 is accepted for the floating-point `pressure`, though the reverse, 1.0 for an
  // integer field, is refused in the run table. A null `uid` reads as no value.
  auto some = base::from_json<exec::Report>(R"({"cpus":8,"os":"linux","pressure":2,"uid":null,"why":"full"})");
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(some->cpus, 8u);
  EXPECT_EQ(some->os, "linux");
  EXPECT_EQ(some->pressure, 2.0);
  EXPECT_FALSE(some->uid);
  EXPECT_EQ(some->why, "full");
  EXPECT_EQ(some->memory, 0u);
  // A short array fills fields from the front: cpus 4, memory 100, memory_free 50, and the rest
  // keep their defaults.
  auto three = base::from_json<exec::Report>("[4,100,50]");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->memory_free, 50u);
  EXPECT_FALSE(three->draining);

  // A default covers an absent key, not a null one: `"os":null` fails. The last row has twelve
  // elements for eleven fields, and its nulls stand where the field is optional, so only the extra
  // element is at fault.
  check_cases([](std::string_view l) { return bare(base::from_json<exec::Report>(l)); },
              {
                  {R"({"cpus":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                  {R"({"memory":-1})", "invalid value: integer `-1`, expected u64"},
                  {R"({"os":null})", "invalid type: null, expected a string"},
                  {R"({"draining":1})", "invalid type: integer `1`, expected a boolean"},
                  {R"({"running":1,"running":2})", "duplicate field `running`"},
                  {"[0,0,0,0,0,null,false,null,\"\",\"\",\"\",1]", "trailing characters"},
              });

  // The join message carries the report; an error inside it fails the message.
  auto join = joining_from_json(R"({"token":"t","name":"n","key":"k","workdir":"/w","facts":{"cpus":2}})");
  ASSERT_TRUE(join) << join.error().to_string();
  EXPECT_EQ(join->facts.cpus, 2u);
  EXPECT_EQ(bare(joining_from_json(R"({"token":"t","name":"n","key":"k","workdir":"/w","facts":{"cpus":-1}})")),
            "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace halvorix::daemon
