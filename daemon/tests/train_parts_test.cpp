// The merge train's smaller units: draft flips and their durations, the
// rules that keep or drop a draft riding in the train, the queue texts of
// put-first and lone changes, the pass-rate records and the round facts.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/facts_log.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/train/flips.hpp"
#include "daemon/service/train/queue_texts.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_odds.hpp"
#include "daemon/service/train/train_rounds.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::train_parts_test {

using plain_service_test::PlainServiceTest;

class TrainPartsTest : public PlainServiceTest {};

// The last two arguments of note_draft_state say whether the change is a draft and whether it is
// in the train. A draft opens a record under repo and branch. Going ready closes it and, if the
// head is the same and the change was in the train, stores how long the draft lasted.
TEST_F(TrainPartsTest, AFlipOfAChangeInTheTrainIsMeasuredOnceAtItsHead) {
  // Draft, draft again, ready at the same head: one duration.
  note_draft_state(*service, "acme/app", "feat", "h1", true, true);
  // The start is moved 30 seconds back in the shared record to spare a wait. The duration is
  // compared with >= because the clock may tick on between the calls.
  const uint64_t turned = service->flips.lock()->at({"acme/app", "feat"}).turned_at;
  service->flips.lock()->at({"acme/app", "feat"}).turned_at = turned - 30;
  // A repeated draft note at the same head must leave the open record as it is. Taking over the
  // `false` would lose the measurement, and a new turned_at would measure about 0 seconds where 30
  // are due.
  note_draft_state(*service, "acme/app", "feat", "h1", true, false);
  EXPECT_TRUE(service->flips.lock()->at({"acme/app", "feat"}).in_train);
  note_draft_state(*service, "acme/app", "feat", "h1", false, true);
  std::vector<double> flips = read_flips(ts(), "acme/app");
  ASSERT_EQ(flips.size(), 1u);
  EXPECT_GE(flips[0], 30);
  // The raw text is searched because read_flips returns doubles, which look the same whether 30 or
  // 30.0 was stored.
  EXPECT_EQ(read_key(flips_key("acme/app")).find('.'), std::string::npos) << "whole seconds have no fraction";

  // A new head restarts the record; ready at another head, or a change not
  // in the train, leaves no duration.
  note_draft_state(*service, "acme/app", "feat", "h1", true, true);
  note_draft_state(*service, "acme/app", "feat", "h2", true, true);
  EXPECT_EQ(service->flips.lock()->at({"acme/app", "feat"}).head, "h2");
  // The record stands at h2, so going ready at h3 closes it without storing a duration.
  note_draft_state(*service, "acme/app", "feat", "h3", false, true);
  note_draft_state(*service, "acme/app", "solo", "s1", true, false);
  note_draft_state(*service, "acme/app", "solo", "s1", false, false);
  EXPECT_EQ(read_flips(ts(), "acme/app").size(), 1u);
  EXPECT_TRUE(service->flips.lock()->empty());

  // The drop text holds while the head stays.
  note_draft_state(*service, "acme/app", "feat", "h4", true, true);
  note_flip_dropped(*service, "acme/app", "feat", "dropped text");
  EXPECT_EQ(flip_drop_text(*service, "acme/app", "feat", "h4"), std::optional<std::string>("dropped text"));
  EXPECT_EQ(flip_drop_text(*service, "acme/app", "feat", "h5"), std::nullopt);
}

TEST(TrainFlips, TheNinetiethPercentileTakesTheLastTwentyFlips) {
  // The values are 10, 20 and so on up to 200. Nine tenths of 20 is 18, and the 18th smallest
  // value is 180.
  std::vector<double> twenty;
  for (int k = 1; k <= 20; ++k) twenty.push_back(10.0 * k);
  EXPECT_EQ(flip_p90(twenty), std::optional<uint64_t>(180));
  // The five older flips stand in front and must fall out of the window. Over all 25 values the
  // 23rd smallest would be taken, which is 1000.
  std::vector<double> more{1000, 1000, 1000, 1000, 1000};
  more.insert(more.end(), twenty.begin(), twenty.end());
  EXPECT_EQ(flip_p90(more), std::optional<uint64_t>(180));
  // Nothing measured gives no value rather than 0. decide_draft has its own case for that, where
  // the batch's remaining time sets the limit.
  EXPECT_EQ(flip_p90({}), std::nullopt);
}

TEST(TrainDrafts, ADraftKeepsItsPlaceWhileItsBatchIsTestedAndMayComeBack) {
  // The current time is fixed at 1000. A batch is expected to take 300 s, so one started at 940
  // has 300 - 60 = 240 s left, the number in the last kept text.
  const auto eta = [](uint64_t) { return 300.0; };
  const auto started_60s_ago = [](uint64_t) { return std::optional<uint64_t>(1000 - 60); };
  const auto not_started = [](uint64_t) { return std::optional<uint64_t>(); };
  struct Case {
    const char* name;
    std::optional<uint64_t> position;
    std::vector<uint8_t> states;
    std::optional<uint64_t> turned;
    std::optional<uint64_t> p90;
    bool started;
    std::string dropped;  // empty: kept
    std::string kept_text;
  };
  // Positions count from 1, so position 3 is the last state of {3, 6, 1}. The time limit is
  // reached at equality: a draft turned at 900 is 100 s old and kept against a p90 of 180, one
  // turned at 820 is exactly 180 s old and dropped. A green batch drops the draft even when the
  // time of its flip is not known.
  const std::vector<Case> cases = {
      {"no position", std::nullopt, {3}, std::nullopt, std::nullopt, false,
       "it conflicts with the changes ahead of it", ""},
      {"batch green", 1, {0, 3}, std::nullopt, 180, false, "when the batch it is in would merge", ""},
      {"third red, first judging", 3, {3, 6, 1}, std::nullopt, std::nullopt, false,
       "the batch holding it is red, so there is no judging to keep", ""},
      {"turned 100 s ago", 1, {3}, 900, 180, false, "",
       "draft: its place in the merge queue for main is kept while its batch is tested; dropped if it is still "
       "draft 180s after the flip (flips here ended within that nine times in ten) or when the batch would merge"},
      {"turned 180 s ago", 1, {3}, 820, 180, false,
       "180s after it was turned draft (flips here ended within that nine times in ten)", ""},
      {"no flips, 240 s left", 1, {3}, std::nullopt, std::nullopt, true, "",
       "draft: its place in the merge queue for main is kept while its batch is tested (no flip has been measured "
       "here yet, so for the batch's own remaining time, about 240s); dropped if it is still draft when the batch "
       "would merge"},
  };
  for (const Case& c : cases) {
    // Both branches are wrapped in std::function because two lambdas have different types and the
    // conditional operator needs a common one.
    const DraftDecision d = decide_draft("main", c.position, c.states, eta,
                                         c.started ? std::function(started_60s_ago) : std::function(not_started),
                                         c.turned, c.p90, 1000);
    if (c.dropped.empty()) {
      ASSERT_TRUE(d.kept.has_value()) << c.name << ": " << d.dropped;
      EXPECT_EQ(d.kept->text, c.kept_text) << c.name;
    } else {
      EXPECT_FALSE(d.kept.has_value()) << c.name;
      EXPECT_EQ(d.dropped, c.dropped) << c.name;
    }
  }
  // The reason is put right after "still draft", so the timing reasons of decide_draft have to
  // read on from there, as "180s after it was turned draft" does.
  EXPECT_EQ(draft_drop_message("main", "when the batch it is in would merge"),
            "draft: dropped from the merge queue for main, still draft when the batch it is in would merge; it "
            "rejoins when marked ready");
}

TEST(TrainQueueTexts, PutFirstAndLoneChangesSayWhereTheyStand) {
  EXPECT_EQ(put_first_position("first: labelled `urgent`", 1, false, "main", false),
            "first: labelled `urgent`; goes first, at the front of the merge queue: tested as itself onto main");
  EXPECT_EQ(put_first_position("x", 7, true, "main", true), "x; its checks start ahead of the other waiting PRs");
  EXPECT_EQ(alone_position("main", true, std::nullopt), alone_position("main", false, std::nullopt));
  // The "3 ahead" is the length of the list {4, 7, 9}, whose numbers are then named in the order
  // given.
  EXPECT_EQ(alone_wait("main", std::string("labelled `alone`"), {4, 7, 9}, std::nullopt),
            "it merges on its own (labelled `alone`): it waits for the 3 ahead (#4, #7, #9) to merge, then it is "
            "tested on its own onto main");
  // This change has no reason of its own to be alone. The reason quoted belongs to #12, the lone
  // change it stands behind.
  EXPECT_EQ(alone_wait("main", std::nullopt, {}, std::pair<uint64_t, std::string>{12, "labelled `alone`"}),
            "behind #12, which merges on its own (labelled `alone`): it joins the merge queue into main once #12 "
            "merges");
  EXPECT_EQ(alone_after_batch("main", "r", true, 2),
            "it merges on its own (r): tested on its own onto main and merged as its own commit; the 2 behind it "
            "wait for it to merge");
}

// Outside its target's train, a move's `first` text keeps its lead and says
// it is tested ahead of the queue; written over again, it keeps one position.
TEST(TrainQueueTexts, TheFirstTextOfAMoveKeptOutsideTheTrainSaysWhereItStands) {
  const std::string lead = "first: labelled `urgent`";
  const std::string ahead = lead + "; tested on its own ahead of the merge queue, it merges first once it passes";
  const std::string next = lead + "; goes next, on its own: tested on its own onto main, it merges as its own commit "
                                  "once it passes";
  const std::optional<std::string> alone = std::string("labelled `alone`");
  EXPECT_EQ(flow_first_note(std::nullopt, "main", alone, true), std::nullopt);
  EXPECT_EQ(flow_first_note(lead, "main", std::nullopt, true), ahead);
  EXPECT_EQ(flow_first_note(lead, "main", alone, false), ahead);
  // `next` needs both the alone reason and the flag. The two calls above lack one each and get
  // `ahead`.
  EXPECT_EQ(flow_first_note(lead, "main", alone, true), next);
  // A text the train wrote (at the front of the queue) goes back to its lead first.
  EXPECT_EQ(flow_first_note(put_first_position(lead, 1, false, "main", false), "main", std::nullopt, true), ahead);
  // Feeding a result back in gives the same text, so repeated passes do not pile up positions
  // behind the lead.
  EXPECT_EQ(flow_first_note(ahead, "main", std::nullopt, true), ahead);
}

TEST(TrainQueueTexts, AMoveThatDoesNotJoinNormallySaysWhyItIsTestedOnItsOwn) {
  const std::string own = "tested on its own ahead of the merge queue; it merges first once it passes";
  const std::string alone = "it merges on its own (labelled `alone`): tested on its own onto main beside the merge "
                            "queue; it merges as its own commit once it passes";
  struct Case {
    PriorityFacts facts;
    std::optional<std::string> text;
    std::string_view on;
  };
  // Names the values that PriorityFacts takes by position. Its three bools stand side by side, so
  // swapping two would still compile and change which rule a row tests.
  const auto facts = [](bool put_first, bool rides, bool passed, std::optional<std::string> alone_note,
                        std::optional<std::string> forward, std::optional<EarlierRed> earlier = std::nullopt) {
    return PriorityFacts{"main", put_first, rides, passed, std::move(alone_note), std::move(forward),
                         std::move(earlier)};
  };
  // Riding or having passed is each enough to silence the text, even for a move that is put first
  // or alone. A forward note replaces the word "first" for a put-first move without an alone
  // reason; with such a reason it is not used. An earlier red speaks of the CI config when its
  // first field is true and of the engine stamp when it is false.
  const std::vector<Case> cases{
      // Joins normally: nothing to say.
      {facts(false, false, false, std::nullopt, std::nullopt), std::nullopt, ""},
      {facts(true, false, true, std::nullopt, std::nullopt), std::nullopt, ""},
      {facts(true, true, false, std::nullopt, std::nullopt), std::nullopt, ""},
      {facts(false, true, false, "labelled `alone`", std::nullopt), std::nullopt, ""},
      {facts(false, false, true, "labelled `alone`", std::nullopt), std::nullopt, ""},
      // Put first, untested.
      {facts(true, false, false, std::nullopt, std::nullopt), "first: " + own, "first"},
      {facts(true, false, false, std::nullopt, "fix for #4"), "fix for #4: " + own, "fix"},
      {facts(true, false, false, "labelled `alone`", "fix for #4"),
       "first and on its own (labelled `alone`): goes next, tested on its own onto main; it merges as its own "
       "commit once it passes",
       "first"},
      // Alone, untested.
      {facts(false, false, false, "labelled `alone`", std::nullopt), alone, "first"},
      {facts(false, false, false, "labelled `alone`", "fix for #4"), alone, "first"},
      // Failed on its own before: said whatever else holds.
      {facts(false, true, true, std::nullopt, std::nullopt, EarlierRed{true, "0.1.0 j10 g1", {"lint", "unit"}}),
       "Failed on its own under an earlier CI config (lint; unit): its checks run again on their own; it rejoins the "
       "merge queue once they pass",
       "again"},
      {facts(true, false, false, "labelled `alone`", "fix", EarlierRed{false, "0.0.9 j3 g1", {"lint"}}),
       "Failed on its own under engine 0.0.9 j3 g1 (lint): its checks run again on their own; it rejoins the merge "
       "queue once they pass",
       "again"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto got = priority_text(cases[i].facts);
    EXPECT_EQ(got ? std::optional<std::string>(got->text) : std::nullopt, cases[i].text) << i;
    if (got) {
      EXPECT_EQ(got->on, cases[i].on) << i;
    }
    // Without an earlier red, joins_normally must be true exactly for the rows that have no text,
    // so a new rule in one function needs its match in the other.
    if (!cases[i].facts.earlier) {
      EXPECT_EQ(joins_normally(cases[i].facts), !cases[i].text) << i;
    }
  }
}

TEST_F(TrainPartsTest, EachMemberTextCountsOnceInThePassRateRecords) {
  EXPECT_EQ(odds_counts(*service, "acme/app", "main"), (std::pair<uint64_t, uint64_t>{0, 0}));
  // An id joins branch and head, and the bool says whether it was green. The next call brings b@2
  // again and it is skipped, so the green and red counts are 1 and 1, not 1 and 2.
  record_odds(*service, "acme/app", "main", {{"a@1", true}, {"b@2", false}});
  record_odds(*service, "acme/app", "main", {{"b@2", false}});  // the same culprit on a later pass
  EXPECT_EQ(odds_counts(*service, "acme/app", "main"), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(odds_error(*service, "acme/app", "main"), std::nullopt);
  ASSERT_TRUE(seam::store_write(ts(), train_odds_path("acme/app", "main"), "{not json").has_value());
  const auto error = odds_error(*service, "acme/app", "main");
  ASSERT_TRUE(error.has_value());
  // Just the start is compared, because the parser's own message follows the bracket.
  EXPECT_TRUE(error->starts_with("its measured pass rate could not be parsed (")) << *error;
}

// The record as written, its window of 1,024 counted ids, and a corrupted
// record read as no counts and replaced whole on the next count.
TEST_F(TrainPartsTest, ThePassRateRecordRemembersTheLastCountedIdsAndReplacesACorruptOne) {
  const std::string key = train_odds_path("acme/app", "main");
  std::vector<std::pair<std::string, bool>> many;
  // Counting from 0 to 1024 gives 1025 ids, one more than the window holds. Multiples of 5 are
  // red: 0, 5 and so on up to 1020, which makes 205 red and 820 green. The counts keep the full
  // 1025 although m0 has left the list.
  for (int i = 0; i < 1025; ++i) many.emplace_back(fmt::format("m{}", i), i % 5 != 0);
  record_odds(*service, "acme/app", "main", many);
  auto stored = nlohmann::json::parse(*seam::store_read(ts(), key).value());
  EXPECT_EQ(stored["measured"], (nlohmann::json{{"green", 820}, {"red", 205}}));
  ASSERT_EQ(stored["counted"].size(), 1024u);
  EXPECT_EQ(stored["counted"].front(), "m1") << "the oldest id was pushed out";
  const std::string text = *seam::store_read(ts(), key).value();
  // The order is checked on the raw text, because nlohmann::json sorts its keys and loses the
  // order they were written in.
  EXPECT_LT(text.find("\"measured\""), text.find("\"counted\""));
  // m0 has left the window, so it counts a second time and red goes from 205 to 206. Adding it
  // pushes out m1, while m2 is still remembered and adds nothing.
  record_odds(*service, "acme/app", "main", {{"m0", false}, {"m2", false}});
  EXPECT_EQ(odds_counts(*service, "acme/app", "main"), (std::pair<uint64_t, uint64_t>{820, 206}));

  // This is valid JSON but lacks "red". A record is taken whole or not at all: the green 3 is not
  // used, and the next count starts from zero, giving 1 and not 4.
  ASSERT_TRUE(seam::store_write(ts(), key, R"({"measured": {"green": 3}, "counted": []})").has_value());
  EXPECT_EQ(odds_counts(*service, "acme/app", "main"), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(odds_error(*service, "acme/app", "main")->starts_with("its measured pass rate could not be parsed ("));
  record_odds(*service, "acme/app", "main", {{"n1", true}});
  EXPECT_EQ(odds_counts(*service, "acme/app", "main"), (std::pair<uint64_t, uint64_t>{1, 0}));
  stored = nlohmann::json::parse(*seam::store_read(ts(), key).value());
  EXPECT_EQ(stored["counted"], nlohmann::json::array({"n1"}));
  EXPECT_EQ(odds_error(*service, "acme/app", "main"), std::nullopt);
}

// Two targets whose names differ only where "/" and "_" stand keep counts of
// their own; counts stored under the key both shared before are read until
// the queue's own record is written.
TEST_F(TrainPartsTest, PassRateRecordsOfLookAlikeTargetsStayApart) {
  ASSERT_TRUE(seam::store_write(ts(), old_train_odds_path("acme/app", "a_b/c"),
                                R"({"merged":5,"failed":1,"seen":["x@1"]})")
                  .has_value());
  EXPECT_EQ(odds_counts(*service, "acme/app", "a_b/c"), (std::pair<uint64_t, uint64_t>{5, 1}));
  EXPECT_EQ(odds_counts(*service, "acme/app", "a/b_c"), (std::pair<uint64_t, uint64_t>{5, 1}));
  // A queue's first count starts from the old record, ids included: y@2 raises 5 to 6, while x@1
  // is already in `seen` and is skipped.
  record_odds(*service, "acme/app", "a_b/c", {{"y@2", true}, {"x@1", true}});
  // This queue also starts from the old 5 and 1, not from the 6 just counted for its look-alike,
  // so writing one queue's record must leave the old one unchanged.
  record_odds(*service, "acme/app", "a/b_c", {{"z@3", false}});
  EXPECT_EQ(odds_counts(*service, "acme/app", "a_b/c"), (std::pair<uint64_t, uint64_t>{6, 1}));
  EXPECT_EQ(odds_counts(*service, "acme/app", "a/b_c"), (std::pair<uint64_t, uint64_t>{5, 2}));
  EXPECT_EQ(odds_error(*service, "acme/app", "a_b/c"), std::nullopt);
}

TEST_F(TrainPartsTest, ARoundIsRecordedOnceWithItsMembersAndCulprits) {
  std::vector<TrainEntry> entries(3);
  for (size_t i = 0; i < 3; ++i) {
    entries[i].from = fmt::format("b{}", i);
    entries[i].head = fmt::format("h{}", i);
    entries[i].change.number = 10 + i;
  }
  const uint64_t now = core::now_unix_secs();
  // The unit (prefix 2) was red; prefix 1 ended before it started, and
  // entry 2 was tested alone after it.
  const auto book = [&](const std::string& commit, bool green, uint64_t at, uint64_t secs) {
    core::MoveVerdict v;
    v.repo = "acme/app";
    v.from = "b0";
    v.to = "main";
    v.commit = commit;
    v.config = "k";
    v.green = green;
    v.checks = {{"test", green ? "green" : "red"}};
    if (!green) v.reds = {"test"};
    v.engine = core::engine_stamp();
    // `at` is when the check ended and `secs` how long it took. So p2 ran from now - 300 to now -
    // 100, p1 had ended at now - 500, and alone2 ended at now - 50.
    v.at = at;
    v.secs = secs;
    // ASSERT_TRUE returns from this lambda alone: a failed booking fails the test, but the calls
    // after it still run.
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  };
  book("p1", true, now - 500, 100);
  book("p2", false, now - 100, 200);
  book("alone2", false, now - 50, 10);
  RoundContext ctx;
  ctx.repo = "acme/app";
  ctx.target = "main";
  ctx.train_key = "k";
  ctx.entries = &entries;
  // A prefix pairs its commit with the index of the entry it adds; alone_runs goes the other way,
  // from entry index to commit.
  ctx.prefixes = {{"p1", 0}, {"p2", 1}};
  ctx.order = {0, 1, 2};
  ctx.alone_runs = {{2, "alone2"}};
  RoundOutcome outcome;
  // The unit counts prefixes from 1, so 2 means p2, whose commit ends the fact's id. The culprit
  // is an entry index from 0, so 1 means branch b1.
  outcome.unit = 2;
  outcome.culprits = {{1, "bisect"}};
  train_round(*service, ctx, outcome);
  train_round(*service, ctx, outcome);  // the same round again: one fact

  auto days = core::list_fact_days(ts());
  ASSERT_TRUE(days.has_value());
  std::vector<core::Fact> rounds;
  for (const std::string& day : *days) {
    auto read = core::read_facts_day(ts(), day);
    ASSERT_TRUE(read.has_value());
    for (const core::Fact& f : read->facts)
      if (f.kind == "train_round") rounds.push_back(f);
  }
  ASSERT_EQ(rounds.size(), 1u);
  const nlohmann::json& d = rounds[0].data;
  EXPECT_EQ(rounds[0].id, "train_round:acme/app:main:p2");
  EXPECT_EQ(d["prefix"], 2);
  EXPECT_EQ(d["result"], "red");
  EXPECT_EQ(d["landed"], false);
  EXPECT_EQ(d["members"].size(), 2u);  // entry 2 made no prefix and has no number
  EXPECT_EQ(d["culprit"]["branch"], "b1");
  EXPECT_EQ(d["culprit"]["how"], "bisect");
  // Prefix 1's verdict is older than the unit's start; the alone run is not.
  ASSERT_EQ(d["bisect"].size(), 1u);
  EXPECT_EQ(d["bisect"][0]["alone"], true);
  EXPECT_EQ(d["bisect"][0]["members"], nlohmann::json::array({12}));
  // The time runs from the start of p2 at now - 300 to the recording, which can come a little
  // after `now`.
  EXPECT_GE(d["secs"].get<uint64_t>(), 300u);

  // A unit that is prefix 1 records `prefix` null.
  outcome.unit = 1;
  outcome.landed = true;
  train_round(*service, ctx, outcome);
  // A verdict with nothing set reads as red, so an absent result does not pass for green.
  EXPECT_EQ(verdict_word(core::MoveVerdict{}), "red");
}

}  // namespace halvorix::daemon::train_parts_test
