// The rows of the move panel over canned answers: what the change waits on,
// when and how it merges, its results and merge estimates, when it goes
// live; and the rate form with the page it posts to.

#include <gtest/gtest.h>

#include "ui/move/move_page.hpp"
#include "ui/move/move_panel.hpp"
#include "ui/move/move_tabs.hpp"
#include "ui/move/rate_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// A fixed clock handed to each function that shows a time, so ages and estimates come out the same
// on each run.
constexpr uint64_t kPanelNow = 1'700'000'000;

// Wraps a view as a `move` answer and lays `extra` beside it at the top level, where `verdicts`,
// `landed`, `work` and `conflict` belong. A null view stands for a branch with no open change. A
// key "move" in `extra` would replace the view.
json panel_answer(json view, json extra = json::object()) {
  json a = {{"move", std::move(view)}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// `on` and `wait_extra` go inside `wait`, not on the view: panel_view("train", {{"position", 3}})
// gives a wait with both keys. The state stays "waiting" whatever the reason is, so a test that
// depends on the state sets it afterwards.
json panel_view(std::string_view on, json wait_extra = json::object()) {
  json wait = {{"on", on}};
  for (auto& [k, v] : wait_extra.items()) wait[k] = v;
  return {{"repo", "a/b"}, {"from", "feat"}, {"to", "main"}, {"state", "waiting"}, {"change", 9}, {"wait", wait}};
}

TEST(MovePanel, WaitingOnNamesWhatMustHappenAndWhetherAPersonIsNeeded) {
  // Both changes ahead are red, so the row that uses them can show that only the first, #12, is
  // named.
  const json red_ahead = {{"change", 12}, {"from", "r12"}, {"wait", {{"on", "red"}}}};
  const json red_ahead_too = {{"change", 13}, {"from", "r13"}, {"wait", {{"on", "red"}, {"failing", {"lint"}}}}};
  // Two queued jobs of the same change. The text takes the place of the one that has a position,
  // 3rd, and the longer wait, 120 seconds, so it reads "3rd in line, 2m 0s".
  const json jobs = json::array({{{"repo", "a/b"}, {"move", "feat"}, {"state", "queued"}, {"position", 3}, {"elapsed", 120}},
                                 {{"repo", "a/b"}, {"move", "feat"}, {"state", "queued"}, {"elapsed", 40}}});
  // The wait still says "train" while the state says landed; the state must win, or a merged
  // change would seem to be in the queue.
  json landed_view = panel_view("train");
  landed_view["state"] = "landed";
  // Given causes replace the usual sentence about machines: the "placement: " prefix is dropped,
  // the first letter is raised, and the checks held up follow in brackets. The jobs passed along
  // with this case add nothing.
  json with_causes = panel_view("compute");
  with_causes["causes"] = {{{"cause", "placement: no machine is free"}, {"checks", {"lint"}}}, {{"cause", "waiting"}}};
  // Someone has already claimed the fix, so the text must not ask for a person. The name holds
  // angle brackets to show that it is escaped.
  const json claimed_red = panel_answer(panel_view("red", {{"failing", {"lint"}}}),
                                     {{"work", {{"claimed_by", "bot<1>"}, {"items", {{{"check", "lint"}}}}}}});
  const json unclaimed_conflict = panel_answer(panel_view("conflict"), {{"conflict", {{"files", {"a.c"}}}},
                                                                  {"work", {{"kind", "conflict"}}}});
  struct Case {
    const char* name;
    json answer;
    std::vector<json> ahead;
    json jobs;
    std::string want;
  };
  // The whole text is compared, so an extra clause fails as well as a missing one. In the compute
  // case the parts join in a set order: size with its article ("an xlarge"), the batch id cut to 7
  // characters, the place, then the wait. A change superseded by {42, 43} names only 42.
  const std::vector<Case> cases = {
      {"landed wins over a reason", panel_answer(landed_view), {}, nullptr, "nothing: it merged."},
      {"no change open", panel_answer(nullptr), {}, nullptr, "nothing: no PR is open on this branch."},
      {"compute names its causes alone", panel_answer(with_causes), {}, jobs,
       "No machine is free (holds <code>lint</code>); Waiting"},
      {"compute chains kind, batch, place and wait",
       panel_answer(panel_view("compute", {{"sizes", {"xlarge"}}, {"unit", "0123456789"}})), {}, jobs,
       "an xlarge machine to start batch <code>0123456</code>, 3rd in line, 2m 0s since it arrived; no start time "
       "is known yet"},
      {"train alone", panel_answer(panel_view("train")), {}, nullptr, "its turn in the merge queue"},
      {"train behind a red change, only the first named",
       panel_answer(panel_view("train", {{"unit", "u1"}, {"unit_state", "green"}})), {red_ahead, red_ahead_too}, nullptr,
       "PR #12 ahead of it failing its checks; then batch <code>u1</code>: passed"},
      {"red held by an agent needs no person", claimed_red, {}, nullptr,
       "a fix: <code>lint</code> fails on this PR; an agent, <b>bot&lt;1&gt;</b>, has the fix of <code>lint</code>"},
      {"an unclaimed conflict needs a person", unclaimed_conflict, {}, nullptr,
       "<b>needs a person:</b> conflict in <code>a.c</code>"},
      {"superseded by the first number", panel_answer(panel_view("superseded", {{"with", {42, 43}}})), {}, nullptr,
       "PR #42 to merge (it carries this one)"},
      {"stacked", panel_answer(panel_view("parent", {{"with", {5}}})), {}, nullptr,
       "PR #5 to merge first (it is stacked on it)"},
  };
  for (const auto& c : cases) {
    // The function takes pointers to the changes ahead. They point into the case's own list, which
    // outlives the call.
    std::vector<const json*> ahead;
    for (const auto& a : c.ahead) ahead.push_back(&a);
    EXPECT_EQ(waiting_on_text(c.answer, ahead, c.jobs), c.want) << c.name;
  }
}

TEST(MovePanel, PlaceInLineTakesItsOrdinal) {
  // 11, 12, 13 and 111 take "th" although they end in 1, 2 or 3, while 21 and 102 follow their
  // last digit. So the last two digits must be looked at before the last one.
  for (auto [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {1, ", 1st in line"}, {2, ", 2nd in line"}, {11, ", 11th in line"}, {12, ", 12th in line"},
           {13, ", 13th in line"}, {21, ", 21st in line"}, {102, ", 102nd in line"}, {111, ", 111th in line"}})
    EXPECT_EQ(line_place_suffix(n), want);
  // An unknown value gives an empty text, and a known one starts with its own comma, so the caller
  // can append either to a sentence without a test.
  EXPECT_EQ(line_place_suffix(std::nullopt), "");
  EXPECT_EQ(unit_start_suffix(std::nullopt), "");
  EXPECT_EQ(since_arrived_suffix(200), ", 3m 20s since it arrived");
}

TEST(MovePanel, MergeOutlookSaysHowItMergesAndWhatComesNext) {
  // A hold behind two PRs of the queue list: a Then row.
  const auto held = merge_outlook(panel_answer(panel_view("hold", {{"position", 2}})), true, 2, kPanelNow);
  EXPECT_EQ(held.merge, "not while the hold label is on it: its checks passed.");
  // The count taken from the queue list, 2, is used over the position: position 2 alone would mean
  // one PR ahead.
  EXPECT_EQ(held.then, "It is behind 2 PRs in the merge queue into main.");
  EXPECT_EQ(held.label, "it is held by a label");
  // First in the queue list: no Then; a position outside it counts p - 1.
  EXPECT_FALSE(merge_outlook(panel_answer(panel_view("hold", {{"position", 1}})), true, 0, kPanelNow).then);
  // Without a row in the list the position is all there is: place 5 means 4 PRs ahead.
  EXPECT_EQ(merge_outlook(panel_answer(panel_view("hold", {{"position", 5}})), false, 0, kPanelNow).then,
            "It is behind 4 PRs in the merge queue into main.");
  // A red change keeps its own Then even with a place in the queue.
  const auto red = merge_outlook(panel_answer(panel_view("red", {{"position", 4}})), false, 0, kPanelNow);
  EXPECT_EQ(red.word, "red");
  EXPECT_TRUE(red.then && has(*red.then, "checks it again.")) << red.then.value_or("");
  // The batch sentence: where the change sits among the PRs tested with it.
  struct With {
    uint64_t change;
    std::string part;
  };
  // The batch holds 7, 9 and 12. Change 9 has one on either side, 12 has two ahead, 7 has two
  // behind. Change 5 is not in the list itself, and the three all count as behind it.
  for (const auto& w : std::vector<With>{{9, "together with the 1 PR ahead of it and the 1 behind it"},
                                         {12, "together with the 2 PRs ahead of it"},
                                         {7, "together with the 2 PRs behind it"},
                                         {5, "together with the 3 PRs behind it"}}) {
    json v = panel_view("train", {{"unit", "u1"}, {"unit_state", "red"}, {"with", {7, 9, 12}}});
    v["change"] = w.change;
    EXPECT_EQ(merge_outlook(panel_answer(v), false, 0, kPanelNow).merge,
              "failed " + w.part + " on top of main (batch <code>u1</code>).");
  }
  // "@" as the last character of `on` shows the target alone; a passed eta
  // is due now.
  json judging = panel_view("train", {{"unit", "u1"}, {"unit_state", "judging"}, {"with", {9}}, {"eta", kPanelNow - 5}});
  // This is the view's own `on`, which joins the target and its commit with "@". The `on` inside
  // `wait` is the reason for waiting and stays "train". A batch whose only member is the change
  // itself reads "on its own".
  judging["on"] = "main@";
  EXPECT_EQ(merge_outlook(panel_answer(judging), false, 0, kPanelNow).merge,
            "testing on its own on top of main — due now, then it merges.");
  judging["on"] = "main@abcdef0123";
  EXPECT_TRUE(has(merge_outlook(panel_answer(judging), false, 0, kPanelNow).merge, "on top of main <code>abcdef0</code>"));
  // Merged without a time: the target and a full stop.
  EXPECT_EQ(merge_outlook(panel_answer(nullptr, {{"landed", {{"to", "main"}}}}), false, 0, kPanelNow).merge,
            "merged into main.");
}

TEST(MovePanel, ResultsAndMergedRowsSayWhatIsKnown) {
  // The usual time in seconds from passing to merged, shown below as "10m 0s".
  const uint64_t g = 600;
  // Held by a label, no verdict, no eta: both rows name the reason.
  {
    const json a = panel_answer(panel_view("hold"));
    const auto o = merge_outlook(a, false, 0, kPanelNow);
    const auto rows = results_and_merged_text(a, o, std::nullopt, g, std::nullopt, kPanelNow);
    // The reason is the outlook's `label`, so the outlook must be worked out first and passed in.
    // Both rows take their words from it and cannot disagree.
    EXPECT_EQ(rows.first, "no time yet: it is held by a label");
    EXPECT_EQ(rows.second, "no time yet: it is held by a label");
  }
  // A batch not started: the time in line and once started.
  {
    const json a = panel_answer(panel_view("train", {{"unit", "u1"}, {"eta", kPanelNow + 90}}));
    const auto o = merge_outlook(a, false, 0, kPanelNow);
    // The 200 seconds are the time since arrival, "3m 20s". The 90 seconds until the eta read as
    // "about 2 min", and only count from the start, since the batch has not begun.
    EXPECT_EQ(results_and_merged_text(a, o, std::nullopt, g, 200, kPanelNow).first,
              "not started: in line for compute, 3m 20s since it arrived; about 2 min once started");
  }
  // Passed on its head and green: merged expected now + G.
  {
    json v = panel_view("green");
    // The verdict is used because its head equals the view's; 120 seconds before the clock reads
    // "2m ago".
    v["head"] = "h1";
    const json a = panel_answer(v, {{"verdicts", {{{"head", "h1"}, {"green", true}, {"at", kPanelNow - 120}}}}});
    const auto o = merge_outlook(a, false, 0, kPanelNow);
    const auto [results, merged] = results_and_merged_text(a, o, std::nullopt, g, std::nullopt, kPanelNow);
    EXPECT_EQ(results, "passed 2m ago");
    EXPECT_TRUE(has(merged, "(its check results, then the usual 10m 0s from passing to merged)")) << merged;
    // Waiting on compute the verdict is not used.
    json c = a;
    // Only the reason for waiting changes here; the verdict still matches the head. A change that
    // waits for a machine has its checks yet to start, so an earlier pass must not be shown as its
    // result.
    c["move"]["wait"]["on"] = "compute";
    EXPECT_EQ(results_and_merged_text(c, merge_outlook(c, false, 0, kPanelNow), std::nullopt, g, std::nullopt, kPanelNow).first,
              "not known yet: its checks have not started");
  }
  // Merged with a time and no commit.
  {
    // 3600 seconds give "1h ago". Without a commit the sentence ends there instead of leaving an
    // empty commit behind.
    const json a = panel_answer(nullptr, {{"landed", {{"to", "main"}, {"at", kPanelNow - 3600}}}});
    const auto o = merge_outlook(a, false, 0, kPanelNow);
    EXPECT_EQ(results_and_merged_text(a, o, std::nullopt, g, std::nullopt, kPanelNow).second, "merged 1h ago");
  }
}

TEST(MovePanel, ChecksOnThisPrShowsAnOlderHeadsVerdictAsOlder) {
  // The only verdict belongs to another head. The row still shows it, marked as older, and says
  // that the new head has no results; both heads are cut to 7 characters.
  json v = panel_view("judging");
  v["head"] = "newhead99";
  const json a = panel_answer(v, {{"verdicts", {{{"head", "oldhead11"}, {"green", false}}}}});
  EXPECT_EQ(checks_on_pr_text(a, nullptr),
            "<span class=\"v v-red\">✗ failed</span> (head <code>oldhead</code>) <span class=\"v v-wait\">older "
            "head</span> <span class=dim>its head now, <code>newhead</code>, has no results of its own yet</span>");
  // For decisions about the current head an older verdict counts as none, so an old failure cannot
  // pass for one of the new code.
  EXPECT_EQ(head_verdict(a), HeadVerdict::none);
}

TEST(MovePanel, LiveRowAddsTheLegsStillToGo) {
  // The stages still to go are added up. With both, the usual time is 600 + 300 = 900 seconds, or
  // 15m, and the worst 1200 + 600 = 1800, or 30m.
  const json legs = {{{"stage", "promotion"}, {"p50_secs", 600}, {"p90_secs", 1200}},
                     {{"stage", "release"}, {"p50_secs", 300}, {"p90_secs", 600}}};
  // Builds the `unshipped` answer for one repo: its items and, under `eta`, the measured legs.
  const auto unshipped = [&](json items, json l) {
    return json{{"repos", {{"a/b", {{"items", std::move(items)}, {"eta", {{"legs", std::move(l)}}}}}}}};
  };
  const json view = {{"repo", "a/b"}, {"from", "feat"}, {"change", 9}};
  const json item = {{"change", 9}, {"state", "merged"}, {"to", "staging"}, {"blocks", {{"why", "<soak>"}}}};
  json releasing = item;
  // At this stage the promotion is behind the change, so only the release leg counts: 300 seconds,
  // at worst 600.
  releasing["stage"] = "releasing";
  EXPECT_EQ(live_text(unshipped({item}, legs), view, true, std::nullopt, kPanelNow),
            "merged, next staging: &lt;soak&gt; · live in about 15m 0s (at worst 30m 0s)");
  EXPECT_EQ(live_text(unshipped({releasing}, legs), view, true, std::nullopt, kPanelNow),
            "merged, next staging: &lt;soak&gt; · live in about 5m 0s (at worst 10m 0s)");
  // With one leg's p90 missing, a worst case would be a sum that leaves out a stage, so only the
  // usual time is given.
  json no_p90 = legs;
  no_p90[1].erase("p90_secs");
  EXPECT_EQ(live_text(unshipped(json::array(), no_p90), view, false, std::nullopt, kPanelNow),
            "after it merges, promotion and release take about 15m 0s here");
  // No legs means that the times are unknown, and the text says so instead of giving a sum of
  // zero.
  EXPECT_EQ(live_text(unshipped(json::array(), json::array()), view, false, std::nullopt, kPanelNow),
            "after it merges; promotion and release times are not measured here yet");
  // No entry for the repo: nothing before the merge, "live" after it.
  EXPECT_FALSE(live_text(json{{"repos", json::object()}}, view, false, std::nullopt, kPanelNow));
  EXPECT_EQ(live_text(json{{"repos", json::object()}}, view, true, std::nullopt, kPanelNow), "live");
  // A view without a number finds its item by branch; one with a number by
  // the number alone.
  EXPECT_TRUE(is_item_of_move({{"from", "feat"}}, {{"branch", "feat"}, {"change", 3}}));
  // The number decides even where the branch differs, and the next line shows the reverse: the
  // same branch under another number is a different change.
  EXPECT_TRUE(is_item_of_move(view, {{"change", 9}, {"branch", "other"}}));
  EXPECT_FALSE(is_item_of_move(view, {{"change", 4}, {"branch", "feat"}}));
}

TEST(MovePanel, ThePanelGathersWhatItsRowsNeed) {
  // A superseded change: the carrier's page and state name it.
  json superseded = panel_view("superseded", {{"with", {42}}});
  superseded["state"] = "superseded";
  superseded["first"] = "";
  const json answer = panel_answer(superseded);
  // The view of feat is passed in directly, so the canned `move` answers only the second lookup.
  // `moves` turns #42 into its branch, "carrier", and `move` then gives that branch's state,
  // landed, for the words in brackets.
  Canned canned;
  canned.answers["moves"] = json::array({{{"repo", "a/b"}, {"from", "carrier"}, {"change", 42}}});
  canned.answers["move"] = {{"move", {{"from", "carrier"}, {"to", "main"}, {"state", "landed"}}}};
  canned.answers["flow"] = json::object();
  // An output of the panel: it is filled when the jobs are fetched and stays null when they are
  // not needed, as for this superseded change.
  json jobs;
  std::string html = where_this_pr_stands(canned.ctx(), "a/b", "feat", answer, "main", jobs);
  EXPECT_TRUE(has(html, "will merge with <a href=\"/move?repo=a%2Fb&amp;from=carrier\">#42</a> (merged into main)."))
      << html;
  EXPECT_FALSE(canned.called("jobs"));
  EXPECT_TRUE(jobs.is_null());
  // `first` is an empty text: the row is there, empty.
  EXPECT_TRUE(has(html, "<td class=\"dim\">Goes first</td><td class=\"wrap-ok\"></td>")) << html;

  // Without the list of moves the branch of #42 cannot be found, so the number stands alone
  // without a link and the rest of the panel is still built.
  Canned lost;
  lost.failures["moves"] = "down";
  html = where_this_pr_stands(lost.ctx(), "a/b", "feat", answer, "main", jobs);
  EXPECT_TRUE(has(html, "will merge with #42, which carries it.")) << html;
  EXPECT_FALSE(has(html, ">Live<"));  // `unshipped` failed: no Live row

  // Waiting on compute: jobs fetched, no "In detail" whatever `why` says.
  json compute = panel_view("compute");
  compute["state"] = "queued";
  compute["why"] = "waits for a <machine>";
  Canned queued;
  // An empty list is still an answer. It lets the check on `jobs` below tell "fetched, none there"
  // from "not fetched", which is null.
  queued.answers["jobs"] = json::array();
  html = where_this_pr_stands(queued.ctx(), "a/b", "feat", panel_answer(compute), "main", jobs);
  EXPECT_TRUE(queued.called("jobs"));
  EXPECT_TRUE(jobs.is_array());
  EXPECT_FALSE(has(html, "In detail"));
  // This view has no `first` at all, so the row is left out, unlike the empty text above, which
  // keeps it.
  EXPECT_FALSE(has(html, "Goes first"));
}

// A tab of the page of a/b, branch feat into main, over canned answers.
struct TabFixture {
  Canned canned;
  PageCtx ctx;
  json answer;
  LogResult results;
  json jobs;
  // `canned` is declared before `ctx` and so is built first, which this initializer needs. The
  // results start out as an error text, the other thing a LogResult can hold besides JSON.
  TabFixture() : ctx(canned.ctx()), results(std::string("no check result yet")) {}
  MoveTabInput input() {
    ctx = canned.ctx();
    MoveTabInput in;
    // These pointers lead to the fixture's own members, so the input is valid only while the
    // fixture lives, and later changes to those members are seen through it.
    in.ctx = &ctx;
    in.repo = "a/b";
    in.branch = "feat";
    in.target = "main";
    in.move_answer = &answer;
    in.results = &results;
    in.jobs = &jobs;
    return in;
  }
};

TEST(MoveTabs, ChecksTabRunningNowResultsAndTheHandOff) {
  TabFixture t;
  t.answer = panel_answer(panel_view("judging"), {{"work", json::object()}});
  // Three jobs for three cases: lint runs with 75 of its expected 600 seconds gone, unit is only
  // queued and must not be listed as running, and the last runs without a check name, so it shows
  // as "preparing".
  t.jobs = json::array({{{"repo", "a/b"}, {"move", "feat"}, {"state", "running"}, {"check", "lint"}, {"elapsed", 75},
                         {"expected", 600}},
                        {{"repo", "a/b"}, {"move", "feat"}, {"state", "queued"}, {"check", "unit"}},
                        {{"repo", "a/b"}, {"move", "feat"}, {"state", "running"}, {"elapsed", 75}, {"expected", 0}}});
  t.results = json{{"head", "0123456789"}, {"checks", json::array()}};
  std::string html = checks_tab(t.input());
  EXPECT_TRUE(has(html, "1m 15s of ~10m 0s")) << html;
  EXPECT_TRUE(has(html, "<td>preparing</td>") || has(html, ">preparing<")) << html;
  EXPECT_FALSE(has(html, "<code>unit</code>"));  // queued: not running now
  EXPECT_TRUE(has(html, "Check results of head 0123456"));
  EXPECT_TRUE(has(html, "No check results yet."));
  // A `work` object, even an empty one, brings up the hand-off part, and with no claim in it the
  // part says "no one yet". The green answer further down has no `work` and shows no such part.
  EXPECT_TRUE(has(html, "Fix handed to an agent"));
  EXPECT_TRUE(has(html, "no one yet"));
  EXPECT_FALSE(t.canned.called("flakes"));

  // All green: no `flakes`, no cause; a failed fetch keeps the plain heading.
  t.results = json{{"head", "h"}, {"checks", {{{"check", "lint"}, {"result", "green"}, {"log", true}}}}};
  t.jobs = nullptr;
  t.answer = panel_answer(panel_view("green"));
  html = checks_tab(t.input());
  EXPECT_FALSE(t.canned.called("flakes"));
  EXPECT_FALSE(has(html, "Running now"));
  EXPECT_FALSE(has(html, "Fix handed to an agent"));
  // Without results there is no head to name, so the heading loses it, and the reason is shown as
  // an empty state rather than as an error.
  t.results = std::string("no check result yet");
  html = checks_tab(t.input());
  EXPECT_TRUE(has(html, "<h2>Check results</h2>")) << html;
  EXPECT_TRUE(has(html, "<p class=empty>no check result yet</p>"));
}

TEST(MoveTabs, HistoryAndCostTabs) {
  // Two events without a time, the first with a head and the second without. A time of 0 shows as
  // a dash rather than as a date in 1970, and an empty head leaves its cell empty instead of
  // linking to nothing.
  const auto rows = history_rows({{"x", "0123456789abcdef", 0}, {"y", "", 0}}, "a/b", "feat", kPanelNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "—");
  // The link carries the full head, because the page it opens needs it to find the results; only
  // the visible text is cut to 7 characters.
  EXPECT_EQ(rows[0][2], "<a href=\"/move?repo=a%2Fb&amp;from=feat&amp;head=0123456789abcdef\"><code>0123456</code></a>");
  EXPECT_EQ(rows[1][2], "");

  TabFixture t;
  t.answer = panel_answer(nullptr);
  EXPECT_TRUE(has(history_tab(t.input()), "Nothing has happened to this PR yet."));

  // Rows are found by the exact text "feat→main". The first row has spaces around its arrow and 9
  // runs, so the 4 in the cell proves that the second was taken. A cost of 1234567 shows as $1.23,
  // so it is counted in millionths of a dollar.
  t.canned.answers["costs"] = {{"by_change",
                                {{{"repo", "a/b"}, {"move", "feat → main"}, {"runs", 9}},
                                 {{"repo", "a/b"}, {"move", "feat→main"}, {"runs", 4}, {"hits", 1}, {"minutes", 12},
                                  {"cost", 1234567}}}}};
  const std::string cost = cost_tab(t.input());
  for (const char* part : {"<td class=\"wrap-ok\">4</td>", "1 results reused", "12 min", "$1.23", "the last 30 days"})
    EXPECT_TRUE(has(cost, part)) << part << "\n" << cost;
  EXPECT_EQ(t.canned.calls.back().second, json({{"days", 30}}));
  // The same branch into another target is another move, and its cost must not be shown here.
  t.canned.answers["costs"] = {{"by_change", {{{"repo", "a/b"}, {"move", "feat→dev"}, {"runs", 4}}}}};
  EXPECT_EQ(cost_tab(t.input()), "<div class=ledger><p class=empty>No cost recorded for this PR in the last 30 days.</p></div>");
  t.canned.failures["costs"] = "the store is <down>";
  EXPECT_TRUE(has(cost_tab(t.input()), "<p class=err>")) << cost_tab(t.input());
}

TEST(RateForm, OffersOnlyWhatMayBeRatedAndEscapesItsFields) {
  const std::string back = "/move?repo=a%2Fb&from=feat";
  // Each of these three lacks one thing the form needs: the request to ask, a kind that can be
  // rated, and an id. The result is an empty text, so a caller can insert it without a test.
  EXPECT_EQ(rate_form({{"kind", "job"}, {"id", "j1"}}, back), "");
  EXPECT_EQ(rate_form({{"ask", true}, {"kind", "queue"}, {"id", "j1"}}, back), "");
  EXPECT_EQ(rate_form({{"ask", true}, {"kind", "job"}, {"id", ""}}, back), "");
  const std::string form = rate_form({{"ask", true}, {"kind", "verdict"}, {"id", "d-1\"&x"}}, back);
  // The id holds a quote and an ampersand; unescaped, the quote would end the attribute and cut
  // the id that is posted back.
  EXPECT_TRUE(has(form, "<input type=hidden name=id value=\"d-1&quot;&amp;x\">")) << form;
  EXPECT_TRUE(has(form, "name=back value=\"/move?repo=a%2Fb&amp;from=feat\">")) << form;
  EXPECT_TRUE(has(form, "Was this verdict useful?"));
  EXPECT_TRUE(has(form, "aria-hidden=true class=flip>"));
}

TEST(RatePage, RatesThroughTheOperationAndAsksOnceForANote) {
  struct Case {
    const char* name;
    json fields;
    bool posted;
    bool fails;
    // It is compared with the whole argument object, so a field that should have been left out,
    // such as an empty note, fails the case.
    std::optional<json> args;  // what `rate` was given; none: not run
    std::string shows;
  };
  // 600 characters against a limit of 500. The case puts two spaces in front and still expects 500
  // times "n", so the spaces are trimmed before the cut; the other way round only 498 would be
  // left.
  const std::string long_note(600, 'n');
  // Nothing runs without a post, a known kind and a thumb of up or down. A thumbs down is recorded
  // at once and only then is a note asked for, so leaving the form loses nothing. The `step` field
  // tells the posted note form from the first click, so an empty note ends with "Noted." and does
  // not ask again.
  const std::vector<Case> cases = {
      {"a GET rates nothing", {{"kind", "job"}, {"id", "j1"}, {"thumb", "up"}}, false, false, std::nullopt,
       "There is nothing to rate here."},
      {"up without a note", {{"kind", "job"}, {"id", "j1"}, {"thumb", "up"}}, true, false,
       json{{"target", "j1"}, {"rating", "up"}}, "<p>Noted.</p>"},
      {"down without a note asks for one", {{"kind", "placement"}, {"id", "a/b:lint"}, {"thumb", "down"}}, true, false,
       json{{"target", "a/b:lint"}, {"rating", "down"}}, "What went wrong? You can leave this empty."},
      {"the note form posted empty", {{"kind", "placement"}, {"id", "p"}, {"thumb", "down"}, {"step", "note"}}, true,
       false, json{{"target", "p"}, {"rating", "down"}}, "<p>Noted.</p>"},
      {"a long note is cut", {{"kind", "verdict"}, {"id", "v"}, {"thumb", "down"}, {"note", "  " + long_note + " "}},
       true, false, json{{"target", "v"}, {"rating", "down"}, {"note", std::string(500, 'n')}}, "<p>Noted.</p>"},
      {"a blank note is not sent", {{"kind", "verdict"}, {"id", "v"}, {"thumb", "up"}, {"note", "   "}}, true, false,
       json{{"target", "v"}, {"rating", "up"}}, "<p>Noted.</p>"},
      {"another thumb", {{"kind", "job"}, {"id", "j1"}, {"thumb", "meh"}}, true, false, std::nullopt,
       "There is nothing to rate here."},
      {"another kind", {{"kind", "queue"}, {"id", "j1"}, {"thumb", "up"}}, true, false, std::nullopt,
       "There is nothing to rate here."},
      {"the operation fails", {{"kind", "job"}, {"id", "j1"}, {"thumb", "up"}}, true, true,
       json{{"target", "j1"}, {"rating", "up"}}, "That could not be recorded just now."},
  };
  for (const auto& c : cases) {
    Canned canned;
    canned.answers["rate"] = json::object();
    // Both an answer and a failure are set now, and the failure wins. The page gives a general
    // sentence instead of this error text.
    if (c.fails) canned.failures["rate"] = "`rate` needs the operate scope";
    const std::string page = rate_page(canned.ctx(), c.fields, c.posted);
    EXPECT_TRUE(has(page, c.shows)) << c.name << "\n" << page;
    // A failing operation still counts as called, so this separates "refused before the call" from
    // "tried and failed".
    EXPECT_EQ(canned.called("rate"), c.args.has_value()) << c.name;
    for (const auto& [op, args] : canned.calls)
      if (op == "rate" && c.args) {
        EXPECT_EQ(args, *c.args) << c.name;
      }
    // Back where the person was; the note form has its own links.
    EXPECT_TRUE(has(page, "<a href=\"/moves\">")) << c.name;
  }
  // The note form carries the rated thing and "step" so it is asked once.
  Canned canned;
  canned.answers["rate"] = json::object();
  const std::string page =
      rate_page(canned.ctx(), {{"kind", "job"}, {"id", "j\"1"}, {"thumb", "down"}, {"back", "/move?repo=a&from=b"}}, true);
  // What was rated and the way back travel in hidden fields, because the next post has nothing
  // else to know them by.
  EXPECT_TRUE(has(page, "<input type=hidden name=kind value=\"job\"><input type=hidden name=id value=\"j&quot;1\">"
                        "<input type=hidden name=back value=\"/move?repo=a&amp;from=b\">"
                        "<input type=hidden name=thumb value=down><input type=hidden name=step value=note>"))
      << page;
  // Skip is a plain link to the page the person came from: the rating is already recorded, so
  // leaving needs no post. It takes the place of the usual link back.
  EXPECT_TRUE(has(page, "<a href=\"/move?repo=a&amp;from=b\">Skip</a>"));
  EXPECT_FALSE(has(page, "Back to where you were"));
}

TEST(RatePage, TheWayBackIsAPathOfThisSite) {
  // The path must start with a single slash. "//host" is an address on another host, browsers read
  // a backslash like a slash, and a line break has no place in an address. Anything refused falls
  // back to /moves, the empty text included.
  for (const char* unsafe : {"", "//evil.example/x", "https://evil.example/", "move?repo=a", "/a\\b", "/a\nb", "/a\rb"})
    EXPECT_EQ(rate_back_path(unsafe), "/moves") << unsafe;
  EXPECT_EQ(rate_back_path("/move?repo=a%2Fb&from=feat"), "/move?repo=a%2Fb&from=feat");
  // Cut by characters, not bytes.
  EXPECT_EQ(rate_note_text(std::string(499, 'a') + "éé"), std::string(499, 'a') + "é");
}

}  // namespace
}  // namespace halvorix::ui
