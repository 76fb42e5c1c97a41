#include "daemon/service/train/red_batches.hpp"

#include <gtest/gtest.h>

#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/tests/train_git_fixture.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::train_git_test {

class RedBatchesTest : public TrainGitTest {
 protected:
  TrainEntry entry(std::string from, std::string head, uint64_t number, bool prioritized = false) {
    TrainEntry e;
    e.from = std::move(from);
    e.to = "main";
    e.train_key = "tk";
    e.head = std::move(head);
    e.config_branch = "main";
    e.change.number = number;
    e.eta_secs = 90;
    e.priority = 3;
    e.prioritized = prioritized;
    return e;
  }
  // Books a verdict of `commit` (judged for `head`) under `config`.
  void book(const std::string& head, const std::string& commit, const std::string& config, bool green,
            const std::string& to_sha = "", const std::string& engine = core::engine_stamp(),
            std::vector<std::pair<std::string, std::string>> checks = {}, std::vector<std::string> reds = {}) {
    core::MoveVerdict v;
    v.checks = std::move(checks);
    v.reds = std::move(reds);
    v.repo = repo.repo;
    v.from = "b";
    v.to = "main";
    v.head = head;
    v.commit = commit;
    v.to_sha = to_sha;
    v.config = config;
    v.green = green;
    v.engine = engine;
    v.at = 1000;
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }
  std::vector<std::string> notes_of(const std::string& commit) {
    auto v = read_verdict(ts(), repo.repo, commit, "tk");
    return v && *v ? (*v)->notes : std::vector<std::string>{};
  }
};

// Who rejoins: a move that asked to go first always; without screened
// boarding also one whose own verdict under the train's key is green.
TEST_F(RedBatchesTest, RemovedMovesRejoinByTheRule) {
  std::vector<TrainEntry> entries = {
      entry("first", "h1", 1, true),      // asked to go first
      entry("green", "h2", 2),            // green under the train's key
      entry("other-key", "h3", 3),        // green under another key
      entry("red", "h4", 4),              // red under the train's key
      entry("none", "h5", 5),             // no verdict of its own
      entry("riding", "h6", 6),           // never removed
  };
  book("h2", "h2", "tk", true);
  book("h3", "h3", "other", true);
  book("h4", "h4", "tk", false);
  struct Case {
    const char* name;
    bool screen;
    std::map<size_t, std::string> still;
  };
  const std::vector<Case> cases = {
      {"without screened boarding", false, {{2, "why 3"}, {3, "why 4"}, {4, "why 5"}}},
      {"with screened boarding only the prioritized", true, {{1, "why 2"}, {2, "why 3"}, {3, "why 4"}, {4, "why 5"}}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < 5; ++i)
      remove_from_queue(*service, repo.repo, "main", member_text(entries[i].from, entries[i].head),
                        "why " + std::to_string(i + 1));
    EXPECT_EQ(rejoin_removed(*service, repo.repo, "main", "tk", entries, c.screen), c.still) << c.name;
    EXPECT_EQ(removed_moves(*service, repo.repo, "main").size(), c.still.size()) << c.name;
    // Another target's set is its own.
    EXPECT_TRUE(removed_moves(*service, repo.repo, "next").empty()) << c.name;
  }
  // A record left empty is removed; moves of other steps stay.
  remove_from_queue(*service, repo.repo, "dev", "gone@h9", "why");
  remove_from_queue(*service, repo.repo, "dev", member_text("first", "h1"), "why");
  EXPECT_TRUE(rejoin_removed(*service, repo.repo, "dev", "tk", entries, false).empty());
  EXPECT_EQ(removed_moves(*service, repo.repo, "dev"), (std::map<std::string, std::string>{{"gone@h9", "why"}}));
  remove_from_queue(*service, repo.repo, "solo", member_text("first", "h1"), "why");
  EXPECT_TRUE(rejoin_removed(*service, repo.repo, "solo", "tk", entries, false).empty());
  EXPECT_TRUE(service->removed_set.lock()->moves.count({repo.repo, "solo"}) == 0);
}

// A move whose own check under the train's key already passed is named by
// attribution, removed, rejoins at once and would be named again for the
// same red verdict, pass after pass. It is named once; then the red is
// bisected.
TEST_F(RedBatchesTest, ASuspectIsNamedOnceForOneRedVerdict) {
  const std::string red_commit = push("train-1", {{"src/b.rs", std::string("fn b() { 2 }\n")}});
  book(red_commit, red_commit, "tk", false);
  std::vector<TrainEntry> entries = {entry("fix-a", "ha", 11), entry("fix-s", "hs", 12)};
  book("hs", "hs", "tk", true);  // the suspect's own check is green
  const std::map<size_t, std::string> named_by_attribution = {
      {1, "the failing batch names src/b.rs, which only this PR changes"}};

  size_t rounds = 0;
  std::vector<std::map<size_t, std::string>> named_each;
  for (; rounds < 10; ++rounds) {
    rejoin_removed(*service, repo.repo, "main", "tk", entries, false);
    auto named = name_suspects(*service, repo.repo, "main", "tk", red_commit, entries, named_by_attribution);
    named_each.push_back(named);
    if (named.empty()) break;  // bisected as an unattributed red
  }
  EXPECT_EQ(rounds, 1u);
  EXPECT_EQ(named_each.front(), named_by_attribution);
  EXPECT_EQ(notes_of(red_commit),
            std::vector<std::string>{"#12 fix-s: the failing batch names src/b.rs, which only this PR changes"});
  // The suspect rejoined and stays in the train.
  EXPECT_TRUE(removed_moves(*service, repo.repo, "main").empty());

  // Another red verdict names it again, and it leaves the queue with its text.
  const std::string other_red = push("train-2", {{"src/b.rs", std::string("fn b() { 3 }\n")}});
  book(other_red, other_red, "tk", false);
  EXPECT_EQ(name_suspects(*service, repo.repo, "main", "tk", other_red, entries, named_by_attribution),
            named_by_attribution);
  EXPECT_EQ(removed_moves(*service, repo.repo, "main"),
            (std::map<std::string, std::string>{{"fix-s@hs", named_by_attribution.at(1)}}));

  // The record of named suspects at its cap forgets its oldest pairs, not the
  // suspect named last: naming it again for that red still does nothing.
  {
    auto sets = service->removed_set.lock();
    sets->named.clear();
    for (size_t i = 0; i + 1 < sets->named.cap(); ++i)
      sets->named.assign({repo.repo, "main", "old@tk", "filler-" + std::to_string(i)}, true);
  }
  rejoin_removed(*service, repo.repo, "main", "tk", entries, false);
  ASSERT_EQ(name_suspects(*service, repo.repo, "main", "tk", other_red, entries, named_by_attribution),
            named_by_attribution);
  const std::map<size_t, std::string> another = {{0, "the failing batch names src/a.rs, which only this PR changes"}};
  ASSERT_EQ(name_suspects(*service, repo.repo, "main", "tk", other_red, entries, another), another)
      << "one past the cap";
  {
    auto sets = service->removed_set.lock();
    EXPECT_EQ(sets->named.size(), sets->named.cap());
  }
  rejoin_removed(*service, repo.repo, "main", "tk", entries, false);
  EXPECT_TRUE(name_suspects(*service, repo.repo, "main", "tk", other_red, entries, named_by_attribution).empty());
}

TEST_F(RedBatchesTest, AloneStatusOfAMoveOnTheTip) {
  const std::string fix = push("fix", {{"src/a.rs", std::string("fn a() { 7 }\n")}});
  const std::string clash = push("clash", {{"src/app.c", std::string("int a = 2;\n")}});
  const std::string tip = push("main", {{"src/app.c", std::string("int a = 3;\n")}});
  uint8_t job = 2;
  JobStateOf job_state = [&](std::string_view) { return job; };
  auto status = [&](const std::string& head) {
    return alone_status(*service, repo, mirror(), "main", "tk", tip, entry("b", head, 1), job_state);
  };

  // A conflict with the tip: no status.
  auto conflicting = status(clash);
  ASSERT_TRUE(conflicting.has_value()) << conflicting.error().to_string();
  EXPECT_FALSE(conflicting->has_value());

  auto merged = status(fix);
  ASSERT_TRUE(merged.has_value() && merged->has_value());
  const std::string alone = (*merged)->commit;
  EXPECT_NE(alone, fix);
  EXPECT_EQ((*merged)->word, "");
  // The alone commit is pinned in the mirror.
  EXPECT_TRUE(zazo::run_git(mirror(), {"rev-parse", "--verify", "-q", "refs/halvorix/b/" + alone}).has_value());

  struct Case {
    const char* name;
    std::optional<bool> green;  // a verdict of the alone commit under the train key
    std::string to_sha;
    std::string engine;
    uint8_t job;
    std::string word;
    std::vector<std::pair<std::string, std::string>> checks = {};
    std::vector<std::string> reds = {};
  };
  const std::string stale_engine = "0.0.1";
  const std::vector<Case> cases = {
      {"no verdict, job waits", {}, "", "", 0, "waiting to start"},
      {"no verdict, job runs", {}, "", "", 1, "judging"},
      {"green on the tip", true, tip, core::engine_stamp(), 2, "green"},
      {"red on the tip", false, tip, core::engine_stamp(), 1, "red"},
      // Judged on an older tip that the alone commit holds: still holds.
      {"judged on an earlier tip", true, base, core::engine_stamp(), 1, "green"},
      {"judged on a commit that is not the tip's", true, clash, core::engine_stamp(), 1, "judging"},
      {"a stamp that no longer counts", false, tip, stale_engine, 2, ""},
      // Red only through checks the target's own red blocked: the move is
      // not what fails, and its alone check is not asked again.
      {"red only where the target blocked it", false, tip, core::engine_stamp(), 2, "blocked by the target",
       {{"lint", "blocked by target"}, {"test", "green"}}},
      {"blocked by the target and red on its own too", false, tip, core::engine_stamp(), 2, "red",
       {{"lint", "blocked by target"}, {"test", "red"}}, {"test"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(seam::store_remove(ts(), verdict_file_path(repo.repo, alone, "tk")).has_value());
    if (c.green) book(fix, alone, "tk", *c.green, c.to_sha, c.engine, c.checks, c.reds);
    job = c.job;
    auto got = status(fix);
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
    EXPECT_EQ(**got, (AloneStatus{alone, c.word})) << c.name;
  }
}

TEST_F(RedBatchesTest, AloneCheckRequestAndReason) {
  EXPECT_EQ(alone_reason(std::vector<uint64_t>{12, 15}, std::string("x")), "it conflicts with #12 #15 ahead");
  EXPECT_EQ(alone_reason(std::nullopt, std::string("the failing batch names a.rs, which only this PR changes")),
            "removed from the merge queue: the failing batch names a.rs, which only this PR changes");
  EXPECT_EQ(alone_reason(std::nullopt, std::nullopt), "it may be what fails a batch in the merge queue");
  EXPECT_EQ(job_state_word(2), "");
  EXPECT_EQ(requested_word(2), "asked");
  EXPECT_EQ(requested_word(0), "waiting to start");
  EXPECT_EQ(requested_word(1), "judging");

  const std::string tip = "0123456789abcdef0123456789abcdef01234567";
  TrainEntry e = entry("fix-a", "feedface", 12);
  TrainJobRequest r = alone_job_request("acme", "acme/app", "main", "tk", tip, e, "a1a1", "why", true);
  EXPECT_EQ(r.key, key_digest4("acme/app", "fix-a", "a1a1", "tk"));
  EXPECT_EQ(r.label, "main@0123456789 (on its own: why)");
  EXPECT_EQ(r.train_commit, "a1a1");
  EXPECT_EQ(r.head, "feedface");
  EXPECT_EQ(r.from, "fix-a");
  EXPECT_EQ(r.tenant, "acme");
  EXPECT_EQ(r.config_branch, "main");
  EXPECT_FALSE(r.onto || r.merge || r.bisecting || r.batch);
  EXPECT_EQ(r.eta_secs, 90);
  EXPECT_EQ(r.priority, 3u);
  EXPECT_EQ(r.expected_merges, 0);
  EXPECT_TRUE(r.put_first);
}

TEST_F(RedBatchesTest, LoneRedCulpritNoteAndWorkItem) {
  EXPECT_EQ(bisection_probes(0, 3), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(bisection_probes(0, 4), (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(bisection_probes(3, 5), (std::vector<size_t>{4, 5}));
  const std::vector<TrainEntry> three = {entry("a", "ha", 1), entry("b", "hb", 2), entry("c", "hc", 3)};
  const std::vector<PrefixEntry> prefixes = {{"p1", 2}, {"p2", 0}, {"p3", 1}};
  const auto cands = bisection_candidates("tip", prefixes, three, 0, 2);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ((std::tuple{cands[0].base, cands[0].head, cands[0].entry}), (std::tuple{"tip", "hc", size_t{2}}));
  EXPECT_EQ((std::tuple{cands[1].base, cands[1].head, cands[1].entry}), (std::tuple{"p1", "ha", size_t{0}}));
  EXPECT_EQ(bisection_candidates("tip", prefixes, three, 1, 3).front().base, "p1");
  EXPECT_EQ(lone_red_how(1, 1), "alone");
  EXPECT_EQ(lone_red_how(1, 3), "bisect");
  EXPECT_EQ(lone_red_how(2, 2), "bisect");

  const TrainEntry culprit = entry("fix-c", "hc", 7);
  std::vector<core::MoveVerdict> raised;
  RaiseCulpritItem raise = [&](const core::MoveVerdict& v) { raised.push_back(v); };
  // No verdict of the prefix: neither note nor item.
  EXPECT_FALSE(note_lone_red(*service, repo.repo, "main", "tk", "p1", culprit, 1, raise));
  EXPECT_TRUE(raised.empty());

  book("p1", "p1", "tk", false);
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(note_lone_red(*service, repo.repo, "main", "tk", "p1", culprit, 1, raise));
  const std::vector<std::string> want = {"#7 fix-c: red on top of the 0 change(s) ahead, which are green without it"};
  EXPECT_EQ(notes_of("p1"), want);  // once, however many passes
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised.front().notes, want);
  EXPECT_EQ(lone_red_culprit_text(4), "red on top of the 3 change(s) ahead, which are green without it");
  // A change has one note: another text for #7 is not added, #77's is.
  EXPECT_TRUE(note_lone_red(*service, repo.repo, "main", "tk", "p1", culprit, 3, raise));
  EXPECT_EQ(notes_of("p1"), want);
  EXPECT_TRUE(note_lone_red(*service, repo.repo, "main", "tk", "p1", entry("fix-d", "hd", 77), 2, raise));
  EXPECT_EQ(notes_of("p1"), (std::vector<std::string>{
                                want[0], "#77 fix-d: red on top of the 1 change(s) ahead, which are green without it"}));
}

// A culprit's note that cannot be booked holds the train back in nothing:
// the suspect still leaves the queue, once for its red verdict, and a lone
// red's work item is raised on the verdict as it was read.
TEST_F(RedBatchesTest, ACulpritNoteThatCannotBeBookedHoldsNothingBack) {
  book("p1", "p1", "tk", false);
  const std::vector<TrainEntry> entries = {entry("fix-a", "ha", 11), entry("fix-s", "hs", 12)};
  const std::map<size_t, std::string> texts = {{1, "the failing batch names src/b.rs, which only this PR changes"}};
  std::vector<core::MoveVerdict> raised;
  store->refuse_writes = true;
  EXPECT_EQ(name_suspects(*service, repo.repo, "main", "tk", "p1", entries, texts), texts);
  EXPECT_TRUE(note_lone_red(*service, repo.repo, "main", "tk", "p1", entries[0], 1,
                            [&](const core::MoveVerdict& v) { raised.push_back(v); }));
  store->refuse_writes = false;
  EXPECT_EQ(removed_moves(*service, repo.repo, "main"),
            (std::map<std::string, std::string>{{"fix-s@hs", texts.at(1)}}));
  EXPECT_TRUE(name_suspects(*service, repo.repo, "main", "tk", "p1", entries, texts).empty());
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_TRUE(raised[0].notes.empty());
  EXPECT_TRUE(notes_of("p1").empty());
}

}  // namespace halvorix::daemon::train_git_test
