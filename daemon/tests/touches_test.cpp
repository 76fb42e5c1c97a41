// Touched paths and lines: the hunk predicate, the `lines` argument, the
// spans git's -U0 diff gives (added, deleted, binary), the stored touch
// reused without git, and changes_touching through the op call path.

#include "daemon/service/moves/touches.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

TEST(Touches, HunksTouchWhenTheyOverlapOrMeet) {
  struct Case {
    std::pair<uint64_t, uint64_t> a, b;
    bool touch;
  };
  const Case cases[] = {
      {{7, 0}, {7, 1}, true},   // an insertion after line 7 touches line 7
      {{7, 0}, {8, 1}, true},   // and line 8
      {{7, 0}, {9, 1}, false},  // but not line 9
      {{5, 3}, {8, 2}, true},   // lines 5-7 meet lines 8-9
      {{5, 3}, {9, 1}, false},
      {{10, 5}, {12, 1}, true},
      {{10, 2}, {12, 1}, true},  // adjacent lines
      {{10, 2}, {13, 1}, false},
      {{40, 0}, {41, 2}, true},
      {{40, 0}, {42, 1}, false},
  };
  for (const Case& c : cases) {
    const json got = overlapping_hunks({Span{"f", {c.a}}}, {Span{"f", {c.b}}});
    EXPECT_EQ(!got.empty(), c.touch) << c.a.first << "," << c.a.second << " vs " << c.b.first << "," << c.b.second;
  }
  // Each side keeps its own touching ranges in order; other paths and
  // non-touching ranges are left out.
  const json got = overlapping_hunks({Span{"a", {{1, 1}, {20, 2}, {40, 1}}}, Span{"b", {{1, 1}}}},
                                     {Span{"a", {{21, 0}, {41, 3}, {90, 1}}}, Span{"c", {{1, 1}}}});
  EXPECT_EQ(got, json::parse(R"([{"path":"a","yours":[[20,2],[40,1]],"theirs":[[21,0],[41,3]]}])"));
}

TEST(Touches, LinesArgument) {
  auto spans = parse_lines_arg(" src/a.rs:10-12 , ,b:3,src/a.rs:40,c:d:+7 - 9");
  ASSERT_TRUE(spans) << spans.error().to_string();
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0], (Span{"src/a.rs", {{10, 3}, {40, 1}}}));
  EXPECT_EQ((*spans)[1], (Span{"b", {{3, 1}}}));
  EXPECT_EQ((*spans)[2], (Span{"c:d", {{7, 3}}}));  // split at the last colon
  EXPECT_EQ(parse_lines_arg("c:/x.rs:4").value(), (std::vector<Span>{{"c:/x.rs", {{4, 1}}}}));
  EXPECT_EQ(parse_lines_arg("src/a.rs:+5").value(), (std::vector<Span>{{"src/a.rs", {{5, 1}}}}));
  EXPECT_EQ(parse_lines_arg("").value(), std::vector<Span>{});
  EXPECT_EQ(parse_lines_arg(" , ,, ").value(), std::vector<Span>{});
  for (std::string_view bad : {"a.rs:0", "a.rs:5-4", "a.rs", "a.rs:x", "a.rs:+", "a.rs:3-", "x:1,a.rs:-3",
                               "a.rs:99999999999999999999"}) {
    auto r = parse_lines_arg(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find(": lines are `path:start-end` or `path:line`"), std::string::npos)
        << r.error().to_string();
  }
  EXPECT_NE(parse_lines_arg("ok:1, a.rs:0 ").error().to_string().find("`a.rs:0`"), std::string::npos);
}

TEST(Touches, SpansOfARealDiff) {
  auto repo = testing::GitRepo::init();
  repo.commit_files({{"keep.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n"},
                     {"gone.txt", "x\n"},
                     {"pic.bin", std::string("\0\1\2\3", 4)},
                     {"sql.txt", "-- a\nb\n"}},
                    "base");
  const std::string tip = repo.rev();
  repo.commit_files({{"keep.txt", "1\n2\nthree\n4\n5\n6\n7\nnew\n8\n9\n"},
                     {"gone.txt", std::nullopt},
                     {"added.txt", "a\n"},
                     {"pic.bin", std::string("\0\1\2\4", 4)},
                     {"sql.txt", "++ a\nb\n"}},
                    "change");
  const std::string diff = repo.git({"diff", "-U0", "--no-color", "--no-renames", "--no-ext-diff",
                                     "--src-prefix=a/", "--dst-prefix=b/", tip, "HEAD"});
  const auto spans = parse_zero_context_diff(diff);
  const std::vector<Span> want{{"added.txt", {{0, 0}}},
                               {"gone.txt", {{1, 1}}},
                               {"keep.txt", {{3, 1}, {7, 0}}},
                               {"sql.txt", {{1, 1}}}};
  EXPECT_EQ(spans, want) << diff;
  // A removed "-- x" line and an added "++ x" line are content, not headers.
  EXPECT_EQ(parse_zero_context_diff("--- a/f\r\n+++ b/f\r\n@@ -1 +1 @@\r\n--- a/x\r\n+++ b/y\r\n@@ -9 +9 @@\n"),
            (std::vector<Span>{{"f", {{1, 1}, {9, 1}}}}));
  // A hunk before any file is passed over; an old side without a count is
  // one line, "40,0" an insertion after line 40, a number that does not
  // read 0.
  EXPECT_EQ(parse_zero_context_diff("@@ -3 +3 @@\ndiff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -12 +12 @@\n-x\n+y\n"
                                    "@@ -40,0 +41 @@\n+z\n@@ -+,x +1 @@\n"),
            (std::vector<Span>{{"f", {{12, 1}, {40, 0}, {0, 0}}}}));
}

class TouchOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-touches");
    ASSERT_EQ(call_as(reader, "repo_add", {{"repo", "o/app"}}).status, 200);
  }
  static MoveView move(std::string from, std::string head, std::string state, uint64_t change) {
    MoveView m;
    m.repo = "o/app";
    m.from = std::move(from);
    m.to = "main";
    m.head = std::move(head);
    m.state = std::move(state);
    m.change = change;
    m.author = "al";
    return m;
  }
  void put(const Touch& t) { (*service->touches.lock())[{t.repo, t.from}] = t; }
  TokenHolder reader = op_fixture::holder({TokenScope::manage});
};

TEST_F(TouchOps, AStoredTouchIsReusedWithoutGit) {
  Touch t{"o/app", "old", "main", "tip1", "h1", "m1", "a title", {{"src/a.c", {{3, 2}}}}, 100};
  ASSERT_TRUE(seam::store_write(ts(), touch_key("o/app", "m1"), base::json_compact(base::to_json_value(t))));
  // No mirror: git cannot run, so the touch comes from the store.
  note_touch(*service, dir / "no-mirror", "o/app", "feat", "main", "tip1", "h1", "m1", "feat's title");
  const auto table = *service->touches.lock();
  ASSERT_EQ(table.count({"o/app", "feat"}), 1u);
  const Touch& got = table.at({"o/app", "feat"});
  EXPECT_EQ(got.files, t.files);
  EXPECT_EQ(got.from, "feat");
  EXPECT_EQ(got.title, "feat's title");
  // Without a stored file and without git, nothing is recorded.
  note_touch(*service, dir / "no-mirror", "o/app", "other", "main", "tip1", "h2", "m2", "");
  EXPECT_EQ(service->touches.lock()->count({"o/app", "other"}), 0u);
  // The sweep keeps the file the table holds, whatever its age.
  (void)sweep_touches(*service, 1000);
  EXPECT_TRUE(seam::store_read(ts(), touch_key("o/app", "m1"))->has_value());
}

// The touched lines read ahead for several moves in one git are the lines
// each move's own diff gives; a move whose touch the table or the store
// holds is not read again.
TEST_F(TouchOps, TouchesReadAheadAreEachMovesOwnDiff) {
  auto repo = testing::GitRepo::init();
  const std::string tip = repo.commit_files({{"a.txt", "1\n2\n3\n"}, {"pic.bin", std::string("\0\1", 2)}}, "tip");
  const std::string one = repo.commit_files({{"a.txt", "1\ntwo\n3\n"}}, "one");
  repo.checkout(tip);
  const std::string two = repo.commit_files({{"pic.bin", std::string("\0\2", 2)}, {"b.txt", "b\n"}}, "two");
  const std::string held = repo.commit_files({{"c.txt", "c\n"}}, "held");
  put({"o/app", "held", "main", tip, "h-held", held, "held", {{"kept.c", {{1, 1}}}}, 10});
  read_touches_ahead(*service, repo.dir(), "o/app",
                     {{"one", tip, one}, {"two", tip, two}, {"held", tip, held}});
  const auto spans_of = [&](const std::string& merge) {
    return parse_zero_context_diff(repo.git({"diff", "-U0", "--no-color", "--no-renames", "--no-ext-diff", "--src-prefix=a/",
                                      "--dst-prefix=b/", tip, merge}));
  };
  const std::vector<Span> want_one = spans_of(one), want_two = spans_of(two);
  ASSERT_FALSE(want_one.empty());
  ASSERT_FALSE(want_two.empty());
  // Without the mirror, git cannot run: the touches come from what was read.
  const std::filesystem::path moved = repo.dir().string() + "-away";
  std::filesystem::rename(repo.dir(), moved);
  note_touch(*service, repo.dir(), "o/app", "one", "main", tip, "h1", one, "");
  note_touch(*service, repo.dir(), "o/app", "two", "main", tip, "h2", two, "");
  const auto table = *service->touches.lock();
  ASSERT_EQ(table.count({"o/app", "one"}), 1u);
  ASSERT_EQ(table.count({"o/app", "two"}), 1u);
  EXPECT_EQ(table.at({"o/app", "one"}).files, want_one);
  EXPECT_EQ(table.at({"o/app", "two"}).files, want_two);
  EXPECT_EQ(table.at({"o/app", "held"}).files, (std::vector<Span>{{"kept.c", {{1, 1}}}}));
  // A merge not read ahead still needs git.
  note_touch(*service, repo.dir(), "o/app", "held", "main", tip, "h3", tip, "");
  EXPECT_EQ(service->touches.lock()->at({"o/app", "held"}).merge, held);
  std::filesystem::rename(moved, repo.dir());
}

// The newest touch of a repo onto a target: the later of equal times, from
// the time and touch given.
TEST(LatestTouch, TheLaterOfEqualTimesWins) {
  const auto touch = [](std::string repo, std::string from, std::string to, uint64_t at) {
    Touch t;
    t.repo = std::move(repo);
    t.from = std::move(from);
    t.to = std::move(to);
    t.at = at;
    return t;
  };
  const std::vector<Touch> touches = {touch("o/app", "a", "main", 30), touch("o/app", "b", "main", 30),
                                      touch("o/app", "c", "dev", 90),  touch("o/lib", "d", "main", 99),
                                      touch("o/app", "e", "main", 10)};
  EXPECT_EQ(latest_touch(touches, "o/app", "main"), std::make_pair(uint64_t{30}, &touches[1]));
  EXPECT_EQ(latest_touch(touches, "o/app", "main", 30, &touches[2]), std::make_pair(uint64_t{30}, &touches[1]));
  EXPECT_EQ(latest_touch(touches, "o/app", "main", 40, &touches[2]), std::make_pair(uint64_t{40}, &touches[2]));
  EXPECT_EQ(latest_touch(touches, "o/app", "dev"), std::make_pair(uint64_t{90}, &touches[2]));
  EXPECT_EQ(latest_touch(touches, "o/none", "main"), std::make_pair(uint64_t{0}, static_cast<const Touch*>(nullptr)));
}

TEST_F(TouchOps, ChangesTouchingAtEachGrain) {
  (*service->moves.lock())["o/app"] = {move("me", "h-me", "green", 1), move("near", "h-near", "waiting", 2),
                                       move("old", "h-old", "waiting", 3), move("done", "h-done", "landed", 4),
                                       move("far", "h-far", "red", 5)};
  put({"o/app", "me", "main", "T", "h-me", "m-me", "mine", {{"a.c", {{10, 2}}}}, 10});
  put({"o/app", "near", "main", "T", "h-near", "m-near", "near one", {{"a.c", {{12, 1}}}, {"b.c", {{1, 1}}}}, 20});
  put({"o/app", "old", "main", "OLD", "h-old", "m-old", "old tip", {{"a.c", {{11, 1}}}}, 5});
  put({"o/app", "done", "main", "T", "h-done", "m-done", "landed", {{"a.c", {{10, 1}}}}, 30});
  put({"o/app", "far", "main", "T", "h-far", "m-far", "far", {{"a.c", {{50, 1}}}}, 30});

  // By branch: only `near` (same tip, lines meeting); not itself, not the
  // older tip, not the landed move.
  auto a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"from", "me"}, {"paths", "zzz"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["grain"], "hunk");
  EXPECT_EQ(a.body["tip"], "T");
  ASSERT_EQ(a.body["changes"].size(), 1u) << a.body.dump();
  const json& e = a.body["changes"][0];
  EXPECT_EQ(e["from"], "near");
  EXPECT_EQ(e["change"], 2);
  EXPECT_EQ(e["title"], "near one");
  EXPECT_EQ(e["author"], "al");
  EXPECT_TRUE(e["train_position"].is_null());
  EXPECT_EQ(e["paths"], json::parse(R"([{"path":"a.c","yours":[[10,2]],"theirs":[[12,1]]}])"));

  // By lines: compared at the newest touch's tip.
  a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"lines", "a.c:50"}, {"paths", "a.c"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["changes"].size(), 1u) << a.body.dump();
  EXPECT_EQ(a.body["changes"][0]["from"], "far");

  // By paths: every open change editing them, the older tip too.
  a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"paths", "a.c, nothing"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["grain"], "path");
  std::vector<std::string> froms;
  for (const json& c : a.body["changes"]) froms.push_back(c["from"]);
  EXPECT_EQ(froms, (std::vector<std::string>{"me", "near", "old", "far"}));

  // A branch without a touch, and nothing to go by.
  a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"from", "nobody"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["changes"].is_null());
  EXPECT_EQ(a.body["note"], "no clean merge onto its target at this head yet: answered after the next pass");
  a = call_as(reader, "changes_touching", {{"repo", "o/app"}});
  EXPECT_NE(a.body.dump().find("give `from` (or `change`), `paths` or `lines`"), std::string::npos) << a.body.dump();
  // A bad `lines` fails even with `from`.
  a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"from", "me"}, {"lines", "a.c:0"}});
  EXPECT_NE(a.status, 200);
  // The overlaps the `done` answer carries.
  auto overlaps = branch_overlaps(*service, "o/app", "me");
  ASSERT_TRUE(overlaps);
  EXPECT_EQ(overlaps->size(), 1u);
}

TEST_F(TouchOps, PathsBeforeAnyTouchIsKnownAnswerEmpty) {
  auto a = call_as(reader, "changes_touching", {{"repo", "o/app"}, {"paths", "a.c"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["changes"], json::array());
  EXPECT_EQ(a.body["grain"], "path");
}

}  // namespace
}  // namespace halvorix::daemon
