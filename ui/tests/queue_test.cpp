// A change's place in the merge queue, the queue units and their texts, the
// change state groups and what a change waits on, as tables of move views.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/changes/change_groups.hpp"
#include "ui/changes/changes_page.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/front/front_page.hpp"
#include "ui/move/move_panel.hpp"
#include "ui/queue/queue_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/small.hpp"
#include "ui/queue/queue_places.hpp"
#include "ui/queue/queue_units.hpp"

namespace halvorix::ui::queue_test {

using nlohmann::json;
using page_fixture::Canned;
using page_fixture::column_cells;
using page_fixture::count_of_text;
using page_fixture::has;

// Checks first the functions that word, rank and group a waiting change, then whole pages that
// have to agree with each other. The early tests pass json move views straight to functions such
// as wait_reason, queue_unit, wait_sentence and change_sort_less, with the current time given as a
// plain number so that results do not depend on a clock. The later ones start from one_moment, add
// alarms, jobs or a held change where needed, draw front_page, queue_page or changes_page from
// those answers, and read table cells with cell.
TEST(QueuePlaces, WordsKindsAndSentences) {
  struct Case {
    json move;
    std::string kind, sentence;
  };
  // The reason under wait is a different set of words from state: "blocked" is known as a state,
  // but as a wait reason it falls back to plain "Waiting". In a parent's list only the numbers are
  // named, so "x" is skipped. A null approval gives the general sentence, while one that lists ci
  // paths asks for a maintainer and links to the change, with the space and the slash
  // percent-encoded.
  const Case cases[] = {
      {{{"state", "queued"}}, "compute", "Waiting for compute to be tested on its own first"},
      {{{"state", "blocked"}}, "blocked", "Blocked on the PR it is stacked on"},
      {{{"state", "x"}, {"wait", {{"on", "blocked"}}}}, "waiting", "Waiting"},
      {{{"wait", {{"on", "parent"}, {"with", {12, "x", 15}}}}}, "blocked",
       "Blocked on #12, #15: it is stacked on it and merges after it"},
      {{{"wait", {{"on", "approval"}, {"approval", nullptr}}}}, "reviewer",
       "Waiting for a reviewer: it passed, and needs an approval"},
      {{{"repo", "a b"}, {"from", "x/y"}, {"wait", {{"on", "approval"}, {"approval", {{"ci", {".ci/"}}}}}}},
       "reviewer", "Waiting on approval by a maintainer: it passed · <a href=\"/move?repo=a%20b&amp;from=x%2Fy#approval\">Approve</a>"},
      {{{"why", "<b>"}, {"wait", {{"on", "nope"}}}}, "waiting", "Waiting: &lt;b&gt;"},
      {{{"wait", {{"on", "red"}, {"failing", {"build", "lint"}}}}}, "red",
       "Failing build and lint: a fix or a new run brings it back"},
      {{{"wait", {{"on", "conflict"}}}}, "conflict", "Conflict: it does not merge onto m&lt;n; it needs a rebase"},
  };
  // The target is passed with a bare "<" and has to come back escaped in the conflict row: the
  // sentence is finished HTML, and escaping it again would spoil the Approve link.
  for (const auto& c : cases) {
    const Blocker b = wait_reason(c.move, "m<n");
    EXPECT_EQ(b.kind, c.kind) << c.move.dump();
    EXPECT_EQ(b.sentence, c.sentence) << c.move.dump();
  }
  // A position puts a change in the queue proper even while it is red. Without one, the first
  // field can do so, but not against a wait on red.
  EXPECT_TRUE(in_queue_proper(json{{"wait", {{"on", "red"}, {"position", 1}}}}));
  EXPECT_TRUE(in_queue_proper(json{{"first", "x"}, {"state", "judging"}}));
  EXPECT_FALSE(in_queue_proper(json{{"first", "x"}, {"state", "judging"}, {"wait", {{"on", "red"}}}}));
  // A landed change is out of the queue whatever position its view still carries.
  EXPECT_TRUE(in_no_queue(json{{"state", "landed"}, {"wait", {{"position", 1}}}}));
  // Ranks: red, conflict, reviewer before the rest; draft last, after paused and green.
  EXPECT_LT(blocker_order("red"), blocker_order("conflict"));
  EXPECT_LT(blocker_order("conflict"), blocker_order("reviewer"));
  EXPECT_LT(blocker_order("paused"), blocker_order("draft"));
  EXPECT_EQ(blocker_order("paused"), blocker_order("green"));
  EXPECT_EQ(blocker_section("paused"), 1);
  EXPECT_EQ(blocker_chip("judging"), "<span class=\"v v-run\">testing on its own</span>");
  // Without a position first; equal positions keep their order (a stable sort).
  EXPECT_TRUE(queue_position_less(json::object(), json{{"wait", {{"position", 0}}}}));
  // A sort needs false for equal elements in both directions; true here would break the ordering
  // it relies on.
  EXPECT_FALSE(queue_position_less(json{{"wait", {{"position", 3}}}}, json{{"wait", {{"position", 3}}}}));
}

TEST(QueueUnits, StagesTextsAndTimes) {
  // Rounds down to whole minutes, so 3599 s is 59 min, and leaves out a zero minute part: 3659 s
  // is "1 h". 7325 s is 2 h, 2 min and 5 s.
  const std::pair<uint64_t, std::string> words[] = {
      {59, "under 1 min"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h"}, {3659, "1 h"}, {3660, "1 h 1 min"},
      {7325, "2 h 2 min"}};
  for (const auto& [s, text] : words) EXPECT_EQ(duration_words(s), text) << s;
  QueueUnit left;
  left.stage = 0;
  left.progress = Progress::left;
  // Time left rounds up where duration_words rounds down, so a wait is not promised shorter than
  // it is: 61 s becomes 2 min, and 3541 s, one second over 59 min, becomes 1 h. Below a minute the
  // words stay the same.
  const std::pair<uint64_t, std::string> lefts[] = {
      {61, "2 min left"}, {59, "under 1 min left"}, {3540, "59 min left"}, {3541, "1 h left"}};
  for (const auto& [s, text] : lefts) {
    left.secs = s;
    EXPECT_EQ(unit_time_text(left), text) << s;
  }
  // At most three numbers are written out and the rest are counted: of five, two remain.
  EXPECT_EQ(ahead_list_text(json{1, 2, 3, 4, 5}), "#1, #2, #3 and 2 more");
  EXPECT_EQ(ahead_list_text(json::array()), "the PRs");

  QueueContext ctx;
  ctx.now = 1000;
  const json batch = {{"repo", "r"}, {"to", "main"}, {"from", "a"}, {"state", "queued"},
                      {"wait", {{"unit", "0123456789abcdef"}, {"with", {1, 2}}}}};
  // A unit with two changes is called a batch, named by the first seven characters of its id. With
  // a single change, as below, the id is not shown.
  EXPECT_EQ(queue_unit(batch, 1, "main", ctx).label, "batch 0123456");
  json alone = batch;
  alone["wait"]["with"] = {1};
  EXPECT_EQ(queue_unit(alone, 1, "main", ctx).label, "on its own");

  // Three jobs of the unit: the checks sorted once each, then the bar.
  ctx.jobs = json::array({{{"state", "running"}, {"repo", "r"}, {"to", "main"}, {"head", "0123456789abcdef"}, {"check", "b"}, {"elapsed", 10}, {"expected", 100}},
                          {{"state", "running"}, {"repo", "r"}, {"to", "main"}, {"head", "0123456789abcdef"}, {"check", "a"}, {"elapsed", 10}, {"expected", 100}},
                          {{"state", "running"}, {"repo", "r"}, {"to", "main"}, {"head", "0123456789abcdef"}, {"check", "b"}, {"elapsed", 30}, {"expected", 100}}});
  // The jobs belong to this unit through repo, target and a head equal to the unit's id.
  const QueueUnit testing = queue_unit(batch, 1, "main", ctx);
  EXPECT_EQ(testing.stage, 0);
  EXPECT_TRUE(testing.text.starts_with("<code>a</code>, <code>b</code> <div class=\"bar-meter\"")) << testing.text;
  EXPECT_EQ(testing.progress, Progress::left);
  // The unit is done when its slowest job is: 100 - 10 = 90 s remain for two jobs and 100 - 30 =
  // 70 s for the third, so 90 counts.
  EXPECT_EQ(testing.secs, 90u);
  // The longest elapsed time of the three, which here comes from another job than the 90 s left.
  EXPECT_EQ(testing.elapsed, 30u);
  // A job past twice its usual time stalls its unit; exactly twice does not.
  ctx.jobs = json::array({{{"state", "running"}, {"repo", "r"}, {"to", "main"}, {"head", "0123456789abcdef"}, {"check", "t"}, {"elapsed", 201}, {"expected", 100}}});
  const QueueUnit over = queue_unit(batch, 1, "main", ctx);
  EXPECT_EQ(over.stage, 5);
  // Both times are rounded down to minutes: 201 s reads as 3 min and 100 s as 1 min.
  EXPECT_EQ(over.text, "<code>t</code> has run 3 min, 2× what it usually takes (1 min)");
  ctx.jobs[0]["elapsed"] = 200;
  EXPECT_EQ(queue_unit(batch, 1, "main", ctx).stage, 0);

  // A queue with only queued units and a stalled intake: every unit stalled.
  ctx.jobs = json::array();
  // 900 s since the last merge is past the usual 600 s while two changes wait and no job runs;
  // these become the 15 and 10 min in the text below.
  ctx.health = {{"flow", {{"intake", {{{"repo", "r"}, {"target", "main"}, {"since_advance_secs", 900}, {"normal_secs", 600}, {"waiting", 2}}}}}}};
  const json q1 = {{"repo", "r"}, {"to", "main"}, {"from", "a"}, {"state", "queued"}};
  // The views are passed by address, and QueueUnit::move is such a pointer, so q1 has to outlive
  // the units.
  const auto units = queue_units({&q1}, "r", "main", ctx);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].stage, 5);
  EXPECT_EQ(units[0].text, "nothing is testing for main, and no merge into main for 15 min (it usually takes up to 10 min)");
  // A stalled key that holds null overrides the times: 900 s is still past 600 s, yet the unit
  // goes back to stage 1.
  ctx.health["flow"]["intake"][0]["stalled"] = nullptr;
  EXPECT_EQ(queue_units({&q1}, "r", "main", ctx)[0].stage, 1);

  // Moving: 2 testing, 1 merging.
  std::vector<QueueUnit> three(3);
  three[0].stage = 0;
  three[1].stage = 0;
  three[2].stage = 4;
  for (auto& u : three) u.move = &q1;
  // Units are counted by stage: two at 0 are testing, one at 4 is merging. Stages without a unit
  // are not mentioned in the detail.
  const QueueMoving moving = queue_moving(three, "main", nullptr);
  EXPECT_EQ(moving.word, "yes");
  EXPECT_EQ(moving.detail, "2 testing, 1 merging");
  EXPECT_EQ(queue_moving({}, "main", nullptr).word, "empty");

  // The 24h window has no samples, so its p50 of 5 means nothing and is passed over; the 7d window
  // with four samples gives 1800.
  const json flow = {{"windows", {{{"name", "24h"}, {"green_to_landed", {{"n", 0}, {"p50", 5}}}},
                                  {{"name", "7d"}, {"green_to_landed", {{"n", 4}, {"p50", 1800}}}}}}};
  EXPECT_EQ(green_to_landed_p50(flow), 1800u);
}

TEST(ChangeGroups, StateAndWaitWord) {
  // A red change stays in group 2 even while its wait names the train, but green and draft ones go
  // to group 4 by their wait. A waiting change without a reason is 6, and one that waits for
  // compute is 5. States are matched with their case, so "Red", a null state and an empty view all
  // end in 9.
  const std::pair<json, int> cases[] = {
      {{{"state", "red"}, {"wait", {{"on", "train"}}}}, 2},
      {{{"state", "green"}, {"wait", {{"on", "train"}}}}, 4},
      {{{"state", "draft"}, {"wait", {{"on", "ahead"}}}}, 4},
      {{{"state", "waiting"}}, 6},
      {{{"state", "waiting"}, {"wait", {{"on", "compute"}}}}, 5},
      {{{"wait", {{"on", "train"}}}}, 4},
      {json::object(), 9},
      {{{"state", "Red"}}, 9},
      {{{"state", nullptr}}, 9},
  };
  for (const auto& [view, group] : cases) EXPECT_EQ(change_state_group(view), group) << view.dump();
  // A state that no group knows must not slip into one of them, or a filtered list would show
  // changes that do not belong there.
  for (const auto& g : CHANGE_GROUPS) EXPECT_FALSE(g.holds(json{{"state", "x"}})) << g.key;
  EXPECT_TRUE(change_group_by_key("needs")->holds(json{{"state", "conflict"}}));
  // The result is a pointer, null when no group has the key, so it has to be tested before use.
  EXPECT_EQ(change_group_by_key(""), nullptr);
}

TEST(WaitSentence, TheTable) {
  // Equal to the start in the eta row, which is why that sentence says "starting now".
  const uint64_t now = 1000;
  struct Case {
    json view;
    // The numbers of the changes in front. Up to three are written out, and five become three "and
    // 2 more".
    std::vector<uint64_t> ahead;
    // The first field tells whether there is an estimate, the second how many seconds remain: 250
    // reads as "4m 10s". An estimate with 0 left is "past the usual time", while without an
    // estimate no time is given.
    std::optional<JobProgress> progress;
    std::string sentence;
  };
  // What cannot be read from a view is left out, not invented: a conflict whose why lists no files
  // gives the bare sentence, "#x" is no number, and a position without its "of" gives no place in
  // line. With an unknown wait reason the first cause is used, its "placement: " cut off and its
  // first letter raised, and the other causes are counted.
  const Case cases[] = {
      {{{"state", "red"}, {"wait", {{"on", "train"}, {"failing", {"build", "lint"}}}}}, {}, {}, "Failing: build and lint"},
      {{{"state", "failed"}, {"why", "Failed on its own: test x broke; retried. It rejoins once it passes"}}, {}, {},
       "Failing: test x broke"},
      {{{"state", "conflict"}, {"why", "conflict (3 files) in a.rs, b.rs, c.rs, d.rs"}}, {}, {},
       "Conflict: needs a person, in a.rs, b.rs and 2 more"},
      {{{"state", "conflict"}, {"why", "nothing here"}}, {}, {}, "Conflict: needs a person"},
      {{{"state", "conflict"}, {"why", "x in "}}, {}, {}, "Conflict: needs a person, in "},
      {{{"to", "main"}, {"wait", {{"on", "train"}}}}, {12, 15}, JobProgress{true, 250, {"build"}},
       "Testing together with #12 and #15 ahead in the merge queue into main: build, about 4m 10s left"},
      {{{"to", "main"}}, {}, JobProgress{true, 0, {"build"}}, "Testing now: build, past the usual time"},
      {{{"to", "main"}}, {}, JobProgress{false, 0, {"build"}}, "Testing now: build"},
      {{{"wait", {{"on", "compute"}}}, {"eta", {{"position", 3}, {"of", 5}, {"start", now}}}}, {}, {},
       "Waiting for a machine: 3rd of 5 in line, starting now"},
      {{{"wait", {{"on", "compute"}}}, {"eta", {{"position", 3}}}}, {}, {}, "Waiting for a machine"},
      // Judging is paused by an infra incident: said, in place of a place in line.
      {{{"wait", {{"on", "compute"}}},
        {"eta", {{"position", 1}, {"of", 1}}},
        {"why", "Waiting for a machine: infra incident on halvorix-1 since 2026-12-31T19:36Z: judging there is paused "
                "until a canary judgement passes; position 1 of 1 in line"}},
       {}, {},
       "Waiting: infra incident on halvorix-1 since 2026-12-31T19:36Z: judging there is paused until a canary "
       "judgement passes"},
      {{{"wait", {{"on", "compute"}}}, {"why", "Waiting for a machine: infra incident on x is not a pause"}}, {}, {},
       "Waiting for a machine"},
      {{{"to", "main"}, {"wait", {{"on", "train"}}}}, {1, 2, 3, 4, 5}, {},
       "In the merge queue into main, behind #1, #2, #3 and 2 more"},
      {{{"to", "main"}, {"wait", {{"on", "train"}, {"unit_state", "waiting for compute"}}}}, {}, {},
       "Next in the merge queue into main; its batch waits for a machine"},
      {{{"state", "superseded"}, {"why", "superseded by #77 (carries it)"}}, {}, {}, "Superseded by #77"},
      {{{"state", "superseded"}, {"why", "superseded by #x"}}, {}, {}, "Superseded"},
      {{{"wait", {{"on", "nope"}}}, {"causes", {{{"cause", "placement: no room"}}, {{"cause", "b"}}}}}, {}, {},
       "Waiting: No room; and 1 more"},
      {{{"why", "held: label ci-hold"}}, {}, {}, "held"},
  };
  // For a pause the incident's text is kept up to the semicolon, so the place in line after it is
  // dropped. The incident alone is not enough: the row whose why does not say that judging is
  // paused gets the plain sentence.
  for (const auto& c : cases) EXPECT_EQ(wait_sentence(c.view, c.ahead, c.progress, now), c.sentence) << c.view.dump();
  EXPECT_EQ(attention_phrase(json{{"state", "failed"}}), "is failing");
  EXPECT_EQ(attention_phrase(json{{"state", "red"}, {"wait", {{"failing", {"lint"}}}}}), "is failing lint");
  // The result is optional: a green change needs no attention and gives none, not an empty phrase.
  EXPECT_FALSE(attention_phrase(json{{"state", "green"}}));
  const json jobs = json::array({{{"repo", "r"}, {"state", "running"}, {"move", "a"}},
                                 {{"repo", "r"}, {"state", "running"}, {"move", "a"}, {"check", "x"}},
                                 {{"repo", "r"}, {"state", "running"}, {"move", "a"}, {"check", "x"}}});
  // A running job that names no check gives nothing to report, so there is no progress at all.
  // json::array makes sure the single job stays wrapped in a list.
  EXPECT_FALSE(job_progress(json::array({jobs[0]}), json{{"repo", "r"}, {"from", "a"}}));
  // Of the three jobs one has no check and two name the same one, so "x" is listed once.
  EXPECT_EQ(job_progress(jobs, json{{"repo", "r"}, {"from", "a"}})->checks, (std::vector<std::string>{"x"}));
  // 11 takes "th" although it ends in 1; 21 and 102 follow their last digit.
  EXPECT_EQ(ordinal_text(11), "11th");
  EXPECT_EQ(ordinal_text(102), "102nd");
  EXPECT_EQ(ordinal_text(21), "21st");
}

TEST(ChangeOrder, GroupPositionEtaThenNumberDown) {
  const json a = {{"state", "green"}, {"wait", {{"on", "train"}, {"position", 2}}}, {"change", 1}};
  const json b = {{"state", "green"}, {"wait", {{"on", "train"}, {"position", 1}}}, {"change", 9}};
  const json c = {{"state", "green"}, {"wait", {{"on", "train"}}}, {"change", 3}};
  // Position 1 goes before position 2, although the change numbers, 9 and 1, would order the two
  // the other way.
  EXPECT_TRUE(change_sort_less(b, a));
  // Here a change without a position comes after those that have one, the opposite of
  // queue_position_less.
  EXPECT_TRUE(change_sort_less(a, c));
  const json low = {{"state", "judging"}, {"change", 1}};
  const json high = {{"state", "judging"}, {"change", 2}};
  // With nothing else to tell them apart, the higher number, the later PR, is listed first.
  EXPECT_TRUE(change_sort_less(high, low));
  EXPECT_FALSE(change_sort_less(low, high));
  EXPECT_TRUE(change_sort_less(low, json{{"state", "judging"}})) << "no PR number after the numbered";
  // The search looks inside the number, so 42 finds 142, and an empty search lets everything
  // through, even a view without fields.
  EXPECT_TRUE(change_matches_find("42", json{{"change", 142}}));
  EXPECT_TRUE(change_matches_find("", json::object()));
  // Empty filters are left out, and with none set there is no question mark either. The ampersands
  // are already escaped for an href, so the address must not be escaped a second time.
  EXPECT_EQ(changes_url("draft", false, "main", "", "web"), "/changes?state=draft&amp;target=main&amp;project=web");
  EXPECT_EQ(changes_url("", false, "", "", ""), "/changes");
}

// The answers of one moment: two changes in the queue proper of main, one
// testing on its own (on its way in), one red; the flow and the loop's
// intake still count other numbers.
Canned one_moment() {
  Canned c;
  // c1 and c2 have positions and form the queue, c2 although its state is still "waiting". The
  // change slow is being judged and has no position, and bad is red, so neither belongs to the
  // queue. The markup in the first title shows whether the pages escape it.
  c.answers["moves"] = json::array({
      {{"repo", "a/b"}, {"from", "c1"}, {"to", "main"}, {"state", "green"}, {"change", 1}, {"title", "First <one>"},
       {"wait", {{"on", "train"}, {"position", 1}}}},
      {{"repo", "a/b"}, {"from", "c2"}, {"to", "main"}, {"state", "waiting"}, {"change", 2},
       {"wait", {{"on", "train"}, {"position", 2}}}},
      {{"repo", "a/b"}, {"from", "slow"}, {"to", "main"}, {"state", "judging"}, {"change", 3},
       {"wait", {{"on", "judging"}}}},
      {{"repo", "a/b"}, {"from", "bad"}, {"to", "main"}, {"state", "red"}, {"change", 4}, {"wait", {{"on", "red"}}}},
  });
  // Neither this 1 nor the intake's 4 is the 2 that the pages must show, so a page that counted
  // from either would be caught.
  c.answers["flow"] = {{"queue_now", 1}, {"windows", json::array()}};
  c.answers["health"] = {{"flow", {{"intake", {{{"repo", "a/b"}, {"target", "main"}, {"waiting", 4}}}}}}};
  c.answers["jobs"] = json::array();
  c.answers["alarms"] = json::array();
  // Returned by value, so each test can change its own answers without touching those of another.
  return c;
}

// The cell of the first body row of the table with that caption, by
// column title.
std::string cell(const std::string& html, const std::string& caption, const std::string& column) {
  const auto cells = column_cells(html, caption, column);
  // Calling front on an empty list is undefined, and the text returned instead names the caption
  // and column that were not found in the failed comparison.
  return cells.empty() ? "no cell " + caption + " / " + column : cells.front();
}

// One answer feeds every count of the queue: the front page's "Queue now"
// and "In the queue now" are the merge queue page's "Queue".
TEST(QueueCounts, TheFrontPageCountsTheQueueAsTheQueuePageDoes) {
  Canned front = one_moment();
  const std::string home = front_page(front.ctx(), json::object());
  Canned queue = one_moment();
  const std::string page = queue_page(queue.ctx(), json::object());
  // c1 and c2 make the 2. The change still being judged counts as joining, and the red one is in
  // neither number.
  EXPECT_EQ(cell(page, "Is each merge queue moving", "Queue"), "2");
  EXPECT_EQ(cell(page, "Is each merge queue moving", "Joining"), "1");
  EXPECT_EQ(cell(home, "The head of each target's merge queue", "In the queue now"), "2");
  EXPECT_TRUE(has(home, "<span class=\"label\">Queue now</span><div class=\"val\">2</div>")) << home;
  // First in line is the head of the queue proper, named with its title.
  const std::string first = cell(home, "The head of each target's merge queue", "First in line");
  EXPECT_TRUE(has(first, "#1</span> ") && has(first, "from=c1") && has(first, "<span class=ctitle>First &lt;one&gt;</span>"))
      << first;
  EXPECT_TRUE(has(page, "<span class=ctitle>First &lt;one&gt;</span>"));
}

// An infra incident that pauses the checks is named on the queue page and
// the front page: the backend, since when, and how it clears.
TEST(QueueCounts, AnIncidentIsNamedWithItsSinceAndItsWayOut) {
  Canned c = one_moment();
  // The subject holds "<1>", so it has to be escaped both in the sentence and in the command
  // below. The second alarm is of another kind and must not add a second notice; the count of 1
  // checks that.
  c.answers["alarms"] = json::array({{{"name", "backend.incident"},
                                      {"subject", "halvorix-<1>"},
                                      {"detail", "infra incident on halvorix-<1> since 2026-12-31 17:00Z: check "
                                                 "results with signature `oom` are void"}},
                                     {{"name", "agents.none"}, {"subject", "acme"}, {"detail", "no agent"}}});
  // The list draws both pages from the same answers before the first check runs.
  for (const std::string& html : {queue_page(c.ctx(), json::object()), front_page(c.ctx(), json::object())}) {
    EXPECT_EQ(count_of_text(html, "are paused by an infra incident"), 1u);
    EXPECT_TRUE(has(html, "Checks on <code>halvorix-&lt;1&gt;</code> are paused by an infra incident."));
    EXPECT_TRUE(has(html, "since 2026-12-31 17:00Z"));
    EXPECT_TRUE(has(html, "<code>halvorix call incident_clear --backend halvorix-&lt;1&gt;</code>"));
  }
  Canned quiet = one_moment();
  EXPECT_FALSE(has(queue_page(quiet.ctx(), json::object()), "infra incident"));
}

// While an infra incident pauses judging, where a change waits says so in
// place of a start time: the front page's compute line and the change's
// page name the incident, since when and how it clears.
TEST(QueueCounts, JudgingPausedByAnIncidentIsSaidInPlaceOfAStartTime) {
  const std::string pause =
      "infra incident on Halvorix compute (large) since 2026-12-31T19:36Z: judging there is paused until a canary "
      "judgement passes";
  // The why wraps the pause in the words before it and the place in line after it; both have to be
  // cut away for the checks below, which expect the pause alone.
  const json held = {{"repo", "a/b"}, {"from", "held"}, {"to", "main"}, {"state", "queued"}, {"change", 5},
                     {"wait", {{"on", "compute"}}}, {"why", "Waiting for a machine: " + pause + "; position 1 of 1 in line"}};
  Canned c = one_moment();
  c.answers["moves"].push_back(held);
  c.answers["jobs"] = json::array({{{"repo", "a/b"}, {"move", "held"}, {"state", "queued"}, {"position", 1}}});
  // The 90 s estimate is there on purpose: without the incident it would give a start time, so its
  // absence below shows that the pause comes first.
  c.answers["capacity"] = {{"backends", json::array({{{"owner", "halvorix"}, {"size", "large"}}})}, {"eta_secs", 90}};
  const std::string home = front_page(c.ctx(), json::object());
  EXPECT_TRUE(has(home, "1 of yours waiting for a machine · " + html_escape(pause) + "</p>")) << home;
  EXPECT_FALSE(has(home, "starts in about"));
  // The change's own page has to give the same reason as the front page, from the same view and
  // jobs.
  EXPECT_EQ(waiting_on_text(json{{"move", held}}, {}, c.answers["jobs"]), html_escape(pause));
  EXPECT_EQ(merge_outlook(json{{"move", held}}, false, 0, 0).merge,
            "its checks start once the infra incident clears, then it merges if they pass.");
  // Without the incident, the start time stands.
  Canned plain = one_moment();
  // The same jobs and capacity without the held change. The line still counts one waiting, so that
  // number comes from the queued job, while the pause was read from the change's why.
  plain.answers["jobs"] = c.answers["jobs"];
  plain.answers["capacity"] = c.answers["capacity"];
  EXPECT_TRUE(has(front_page(plain.ctx(), json::object()), "1 of yours waiting for a machine · the next starts in about"));
}

// The changes page is live and names each change by its title; a long
// branch name is cut on the page with its whole text in its title.
TEST(QueueCounts, TheChangesPageIsLiveAndNamesTitlesAndLongBranches) {
  Canned c = one_moment();
  const std::string page = changes_page(c.ctx(), json::object());
  EXPECT_TRUE(has(page, "data-refresh=\"30\""));
  EXPECT_TRUE(has(page, "<span class=ctitle>First &lt;one&gt;</span>"));
  // 84 characters are long enough to be cut. The whole name stays in the markup, and the class
  // marks it for shortening on the page, so a search in the source still finds it.
  const std::string long_name(84, 'b');
  EXPECT_EQ(move_span(long_name, "main"), "<span class=\"move\"><span class=cut title=\"" + long_name + "\">" +
                                              long_name + "</span><span class=\"to\">→</span>main</span>");
  // A short name gets neither the inner span nor a title, and its quote is escaped all the same.
  EXPECT_EQ(move_span("c1\"", "main"), "<span class=\"move\">c1&quot;<span class=\"to\">→</span>main</span>");
}

}  // namespace halvorix::ui::queue_test
