// The front page's panels over canned answers: what needs a person and the
// visitor's changes in trouble one by one, the heads of the merge queues and
// the visitor's changes in order, the alarm and health lines; and the
// selections of work items that the work page and the merge queue share.

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/changes/changes_page.hpp"
#include "ui/front/front_parts.hpp"
#include "ui/queue/queue_places.hpp"
#include "ui/rows.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::column_cells;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

constexpr uint64_t kFrontNow = 1'700'000'000;

// Keys in extra replace the defaults of the same name, because update overwrites.
json move(std::string from, std::string state, json extra = json::object()) {
  json m = {{"repo", "a/b"}, {"from", from}, {"to", "main"}, {"state", state}};
  m.update(extra);
  return m;
}

// The answers as the front page reads them; `mine` from my_work's moves.
FrontData front(json moves, json my_work, json work = json::array()) {
  FrontData d;
  d.moves = std::move(moves);
  d.my_work = std::move(my_work);
  d.work = std::move(work);
  d.alarms = json::array();
  d.health = json::object();
  d.now = kFrontNow;
  // my_work can hold a failure elsewhere, but here it was just set from plain JSON, so the -> has
  // a value to reach. An entry without a from is stored under an empty repo as well.
  for (const auto& m : d.my_work->value("moves", json::array()))
    d.mine.emplace(m.value("from", "") == "" ? "" : m.value("repo", ""), m.value("from", ""));
  // Runs after the fields above are filled. Tests that change health or moves on the returned data
  // do so after this step, so what they check has to be read by the section itself.
  read_queues(d);
  return d;
}

TEST(FrontNeeds, KindsYoursAndEachOfYoursWithItsHolder) {
  // Nothing in trouble, no question, no unclaimed item, no alarm: clear.
  {
    // The only change is green and the only question already has a ruling, so neither counts as
    // needing a person.
    FrontData d = front(json::array({move("ok", "green")}), json{{"moves", json::array()}});
    const std::string html = needs_section(d, json::array({{{"ruling", "yes"}}}));
    EXPECT_TRUE(has(html, "<span class=\"v v-green\">clear</span><div><b>Nothing needs you.</b>")) << html;
    EXPECT_FALSE(has(html, "Yours, one by one"));
  }
  // Three reds, one of them the visitor's, which also waits for an
  // approval; a conflict of the visitor's; an open question.
  json moves = json::array({move("r1", "red", {{"wait", {{"on", "approval"}, {"detail", "needs a nod"}}}}),
                            move("r2", "red"), move("r3", "red"), move("c1", "conflict")});
  // c1 has its own line from the items, which is shown before the advice for a conflict.
  json my_work = {{"moves", json::array({move("r1", "red"), move("c1", "conflict")})},
                  {"items", json::array({{{"repo", "a/b"}, {"from", "c1"}, {"line", "c1 does not merge"}}})}};
  // r1 has a holder, while c1 has only a reason why nobody took it, so the list must word the two
  // differently.
  json work = json::array({{{"repo", "a/b"}, {"from", "r1"}, {"claimed_by", "agent-7"}, {"at", kFrontNow - 60}},
                           {{"repo", "a/b"}, {"from", "c1"}, {"why", "no agent online"}}});
  FrontData d = front(moves, my_work, work);
  // The work list has a single item without a claimant, so the 2 expected in the table can only
  // come from this backlog count.
  d.health = json{{"claim_backlog", {{"unclaimed", 2}}}};
  // A null ruling is an open question and "no" is an answer, so one question is counted.
  const std::string html = needs_section(d, json::array({{{"ruling", nullptr}}, {{"ruling", "no"}}}));
  // The visitor has two changes here but three lines: r1 is listed once as red and once as waiting
  // for an approval, and c1 once as a conflict. In the table, the red row counts 3 in all and 1 of
  // the visitor's.
  for (const char* part : {
           "<table class=\"lt stack\" data-c=\"r2 r3\" style=\"--k2:'All';--k3:'Yours'\">",
           "<a href=\"/changes?state=red\">Red</a></td><td>3</td><td>1</td>",
           "<a href=\"/work\">Open questions</a></td><td>1</td><td>—</td>",
           "<a href=\"/work?tab=agents\">Work items nobody holds</a></td><td>2</td>",
           "<details open><summary class=fold>Yours, one by one · 3</summary>",
           "<span class=label>Red · 1</span>", "<span class=label>Conflict · 1</span>",
           "<span class=label>Waiting for an approval · 1</span>",
           "c1 does not merge Bring it up to date with main.", "agent-7 has it", "nobody holds it: no agent online",
           "needs a nod A reviewer approves it on the forge.",
       })
    EXPECT_TRUE(has(html, part)) << part << "\n" << html;
  // Blocked and alarms have no row when there are none.
  EXPECT_FALSE(has(html, ">Blocked</a>"));
  EXPECT_FALSE(has(html, ">Alarms for developers</a>"));

  // Eleven of the visitor's changes in trouble fold the list.
  json many = json::array(), mine = json::array();
  // Three lines above were shown open and these eleven are folded. The sizes between are not
  // tried, so the exact limit is not pinned down here. No work list is passed, hence the text that
  // nobody has been asked.
  for (int i = 0; i < 11; ++i) {
    many.push_back(move("m" + std::to_string(i), "red"));
    mine.push_back(move("m" + std::to_string(i), "red"));
  }
  const std::string folded = needs_section(front(many, json{{"moves", mine}}), json::array());
  EXPECT_TRUE(has(folded, "<details><summary class=fold>Yours, one by one · 11</summary>")) << folded;
  EXPECT_TRUE(has(folded, "no work item: nobody has been asked"));

  // A failed moves answer gives its error in place of the table.
  FrontData failed = front(json::array(), json{{"moves", json::array()}});
  // Set after front() has run, so read_queues saw an empty list and only the section meets the
  // failure.
  failed.moves = fail("moves: no tenant <x>");
  EXPECT_TRUE(has(needs_section(failed, json::array()), "<p class=err>moves: no tenant &lt;x&gt;</p>"));
}

TEST(FrontQueue, OneRowPerTargetOnItsWayAndTheLoopsStalledOnes) {
  // The a/b change comes before the a/a one, so the order checked below has to come from sorting.
  // Target main of a/b has a row because of g, not because of the red r.
  json moves = json::array({
      move("g", "green", {{"wait", {{"on", "train"}, {"position", 1}}}}),
      move("r", "red"),
      // A target with a red change alone has nothing on its way.
      {{"repo", "a/b"}, {"from", "x"}, {"to", "release"}, {"state", "red"}},
      {{"repo", "a/a"}, {"from", "q"}, {"to", "main"}, {"state", "queued"}},
  });
  FrontData d = front(moves, json{{"moves", json::array()}});
  // A target without any change still gets a row when its intake is stalled, as next does; dev is
  // neither stalled nor has anything waiting, so it gets none.
  d.health = json{{"flow",
                   {{"intake",
                     {{{"repo", "a/c"}, {"target", "dev"}, {"waiting", 0}, {"stalled", nullptr}},
                      {{"repo", "a/b"}, {"target", "next"}, {"waiting", 0}, {"stalled", "engine"}}}}}}};
  const std::string html = queue_heads_section(d);
  const size_t aa = html.find("<span class=move>main</span> <span class=dim>a/a</span>");
  const size_t ab = html.find("<span class=move>main</span> <span class=dim>a/b</span>");
  const size_t next = html.find("<span class=move>next</span> <span class=dim>a/b</span>");
  EXPECT_TRUE(aa != std::string::npos && ab != std::string::npos && next != std::string::npos) << html;
  EXPECT_TRUE(aa < ab && ab < next) << "by repo, then target: " << html;
  EXPECT_FALSE(has(html, ">release</span>")) << html;
  EXPECT_FALSE(has(html, ">dev</span>")) << html;
  // Three targets give three rows, and the table has one further row.
  EXPECT_EQ(count_of_text(html, "<tr>"), 4u) << html;
  EXPECT_TRUE(has(html, "<span class=\"v v-red\">stalled</span>")) << html;

  // The two functions word the same code differently, "its check results" against "its checks". A
  // code that queue_wait_text does not know comes back unchanged.
  EXPECT_EQ(queue_wait_text("engine"), "the Halvorix update");
  EXPECT_EQ(queue_wait_text("judging"), "its check results");
  EXPECT_EQ(waits_on_text("judging"), "its checks");
  EXPECT_EQ(queue_wait_text("frobbed"), "frobbed");
}

TEST(FrontChanges, MostUrgentFirstWithWhatHoldsEach) {
  // The input is out of order on purpose: w2 stands before w1 although its position is later, and
  // the draft comes first. The superseded change is closed and must be dropped.
  json mine = json::array({
      move("d", "draft"),
      move("w2", "waiting", {{"wait", {{"position", 2}, {"of", 3}}}}),
      move("r", "red", {{"why", "lint fails"}}),
      move("w1", "waiting", {{"wait", {{"position", 1}, {"on", "train"}, {"eta", kFrontNow + 120}}}, {"why", "ignored"}}),
      move("j", "judging"),
      move("s", "superseded"),
  });
  FrontData d = front(json::array(), json{{"moves", mine}});
  const std::string html = my_changes_section(d);
  std::vector<size_t> at;
  // The closing quote ties each search to the end of a link, so one branch name cannot match the
  // start of a longer one.
  for (const char* from : {"from=j\"", "from=r\"", "from=w1\"", "from=w2\"", "from=d\""}) at.push_back(html.find(from));
  // A text that is not found gives npos, the largest size_t. In the middle of the list that breaks
  // the sorted order, and at the end the second condition catches it.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos)
      << "judging, red, position 1, position 2, draft: " << html;
  EXPECT_FALSE(has(html, "from=s\""));
  EXPECT_TRUE(has(html, "<span class=why>the merge queue</span>")) << html;  // wait.on over why
  EXPECT_TRUE(has(html, "<span class=why>lint fails</span>"));
  EXPECT_TRUE(has(html, ">2 of 3</td>"));
  const auto places = column_cells(html, "Your changes", "In the merge queue");
  EXPECT_NE(std::find(places.begin(), places.end(), "—"), places.end()) << "a position without `of`";

  // A superseded change does not count as open, so a list holding nothing else reads like an empty
  // one.
  FrontData none = front(json::array(), json{{"moves", json::array({move("s", "superseded")})}});
  EXPECT_TRUE(has(my_changes_section(none), "No change of yours is open. A change is yours when you called `done`"));
}

TEST(FrontLines, AlarmGroupAndHealthLines) {
  // Only a change given as an object with a repo and a branch can be linked; the plain string
  // below gives bold text instead. In the link the slash is percent-encoded and the ampersand is
  // escaped for HTML.
  const json linked = {{"subject", "a/b <x>"}, {"detail", "d1"}, {"change", {{"repo", "a/b"}, {"branch", "x"}}}};
  const json text_change = {{"subject", "a/b x"}, {"detail", "d2"}, {"change", "a/b x"}};
  std::string out;
  alarm_group_lines({&linked, &text_change}, out);
  EXPECT_TRUE(has(out, "<p><a href=\"/move?repo=a%2Fb&amp;from=x\">a/b &lt;x&gt;</a> · d1</p>")) << out;
  EXPECT_TRUE(has(out, "<p><b>a/b x</b> · d2</p>")) << out;

  std::string lines;
  // The first part of a line is put in as HTML, as the unescaped <b> shows, so whoever builds a
  // line must escape its text beforehand. Without a detail there is no fold, which is not the same
  // as an empty detail.
  health_lines({{"<b>one</b>", std::nullopt}, {"two", std::string()}}, lines);
  EXPECT_TRUE(lines.starts_with("<p><b>one</b></p><p>two</p><details")) << lines;
  EXPECT_TRUE(has(lines, "<p class=\"dim\"></p>")) << "an empty detail still folds: " << lines;
  // The entry has no branch, and the pair then carries an empty string in its place instead of
  // being left out.
  EXPECT_EQ(change_key_pairs(json::array({{{"repo", "a/b"}}})), (std::vector<ChangeKey>{{"a/b", ""}}));
}

TEST(FrontHealth, TheWorstLevelWinsAndEachIssueIsListedInOrder) {
  FrontData ok = front(json::array(), json{{"moves", json::array()}});
  ok.health = json{{"passes", 3}, {"last_pass", kFrontNow - 5}};
  const std::string healthy = health_block(ok);
  EXPECT_TRUE(has(healthy, "<span class=\"v v-green\">healthy</span><div><b>Halvorix is healthy.</b> <span "
                           "class=dim>Loop: 3 passes, the last 5s ago.</span></div><span class=when></span>"))
      << healthy;

  FrontData d = front(json::array(), json{{"moves", json::array()}});
  d.manager = true;
  // 700 s against a bound of 600 s reads 11m 40s of 10m 0s. Service x does not say whether it is
  // up, and only an explicit false counts as down.
  d.health = json{{"stuck", {{{"task", "pass"}, {"repo", "a/b"}, {"secs", 700}, {"bound", 600}}}},
                  {"services", {{{"service", "db"}, {"up", false}, {"why", "<gone>"}}, {{"service", "x"}}}},
                  {"flow", {{"intake", {{{"repo", "a/b"}, {"target", "main"}, {"stalled", "engine"},
                                         {"stall", {{"for_secs", 300}}}}}}}}};
  // Five alarms of four kinds: b.x twice and the others once. The line names three kinds, the most
  // frequent first, and sums up the rest as "1 more kind". Only a1 has a since, so it alone gives
  // the time it began, 120 s or 2m ago.
  const json a1 = {{"name", "b.x"}, {"since", kFrontNow - 120}}, a2 = {{"name", "b.x"}}, a3 = {{"name", "a.x"}},
             a4 = {{"name", "c.x"}}, a5 = {{"name", "d.x"}};
  // The list holds addresses, so the alarms must outlive each call that reads them.
  d.operator_alarms = {&a1, &a2, &a3, &a4, &a5};
  const std::string down = health_block(d);
  const size_t stuck = down.find("the loop that checks and merges a/b is stuck (11m 40s of its 10m 0s bound)");
  const size_t service = down.find("db is down: &lt;gone&gt;");
  // The stuck loop is listed before the service although the service has the worse level: the
  // level decides the badge, not the order of the lines.
  EXPECT_TRUE(stuck != std::string::npos && service != std::string::npos && stuck < service) << down;
  EXPECT_TRUE(has(down, "<span class=\"v v-red\">down</span>")) << "level 2 wins";
  EXPECT_EQ(count_of_text(down, " is down: "), 1u) << "a service without `up` is not down";
  EXPECT_TRUE(has(down, "a/b: the merge queue into main has stalled 5m 0s. .</p><details")) << down;
  EXPECT_TRUE(has(down, "5 alarms about Halvorix itself: b.x <span class=f-count>2</span> · a.x <span "
                        "class=f-count>1</span> · c.x <span class=f-count>1</span> · 1 more kind · <a "
                        "href=\"#alarms\">See them</a>"))
      << down;
  EXPECT_TRUE(has(down, "<span class=when>began 2m ago</span>"));

  // a1 still has its since, so the missing "began" below comes from the failed health answer and
  // not from a lack of data.
  d.manager = false;
  d.health = fail("no <health>");
  d.operator_alarms = {&a1};
  const std::string unread = health_block(d);
  EXPECT_TRUE(has(unread, "<p>its health cannot be read</p>")) << unread;
  EXPECT_FALSE(has(unread, "began")) << "no began time without health";
}

TEST(FrontFlow, TheDayWindowAndEachStageAgainstTheDayBefore) {
  // The window is found by its name, since 1h stands first and 24h is the one used. landed_to_live
  // has a count of 0 on both sides, which must read as none and not as a time of zero.
  const json flow = {{"queue_now", 9},
                     {"windows",
                      {{{"name", "1h"}},
                       {{"name", "24h"},
                        {"queue", {{"p50", 2.5}, {"p95", 4}, {"known_secs", 60}}},
                        {"push_to_verdict", {{"n", 12}, {"p50", 95}, {"p90", 300}, {"trend", "up"},
                                             {"before", {{"n", 10}, {"p50", 80}}}}},
                        {"landed_to_live", {{"n", 0}, {"before", {{"n", 0}}}}}}}}};
  const std::string html = flow_figures(flow);
  // The times follow from the canned seconds: 95 is 1m 35s, 300 is 5m 0s and the earlier 80 is 1m
  // 20s.
  for (const char* part : {"PRs in the merge queue now · last 24 h: p50 2.5, p95 4",
                           "1m 35s <span title=\"slower than the 24 hours before\">↑</span>",
                           "p50 of 12, last 24 h · p90 5m 0s · the 24 h before: 1m 20s",
                           "none in the last 24 h · none the 24 h before"})
    EXPECT_TRUE(has(html, part)) << part << "\n" << html;
  // The only window is 1h and its known_secs is 0, so no figure is given even though a p50 is
  // present.
  EXPECT_TRUE(has(flow_figures(json{{"windows", {{{"name", "1h"}, {"queue", {{"known_secs", 0}, {"p50", 1}}}}}}}),
                  "not measured over the last 24 h"));
  EXPECT_TRUE(has(flow_figures(fail("no flow")), "appear here when this install reports them."));
}

TEST(FrontRelease, PromotionsThenTheLastRelease) {
  FrontData d = front(json::array(), json{{"moves", json::array()}});
  // The three promotions cover the three forms of a row. The red one has no lag and reads 0s; the
  // second has no state and counts as waiting, with 3600 s shown as 1h 0m; the green one is up to
  // date and gets no link.
  d.health = json{{"flow",
                   {{"promotion_lag",
                     {{{"repo", "a/b"}, {"from", "staging"}, {"to", "prod"}, {"state", "red"},
                       {"why", "red: checks failed on staging"}},
                      {{"repo", "a/b"}, {"from", "dev"}, {"to", "staging"}, {"lag_secs", 3600}},
                      {{"repo", "a/b"}, {"from", "main"}, {"to", "dev"}, {"state", "green"}}}}}}};
  // Both releases have the same time, and the later entry is taken as the last one. Its tip is cut
  // to seven characters, and of its steps the failed one is named together with its detail.
  const json landed = json::array(
      {{{"repo", "a/b"}, {"to", "production"}, {"tip", "0123456789"}, {"at", 10}, {"secs", 5}},
       {{"repo", "a/b"}, {"to", "production"}, {"tip", "abcdefgh"}, {"at", 10},
        {"steps", {{{"step", "push"}, {"state", "ok"}}, {{"step", "deploy"}, {"state", "failed"}, {"detail", "exit 1"}}}}}});
  const std::string html = release_section(d, landed);
  // The reason began with "red: ", which is taken off because the badge already says it.
  for (const char* part : {
           "<span class=\"v v-red\">red</span><div><a href=\"/move?repo=a%2Fb&amp;from=staging\">Release: staging → "
           "prod red 0s</a><p>checks failed on staging</p>",
           "<span class=\"v v-wait\">waiting</span><div><a href=\"/move?repo=a%2Fb&amp;from=dev\">Release: dev → "
           "staging waiting 1h 0m</a></div>",
           "<span class=\"v v-green\">up to date</span><div>main → dev: nothing waits to be promoted</div>",
           "Last release: production@abcdefg, ",
           ": deploy failed<p>exit 1</p>",
       })
    EXPECT_TRUE(has(html, part)) << part << "\n" << html;
  // With no promotions the section explains itself, and a failed list of releases adds its escaped
  // error after that instead of replacing the whole section.
  FrontData empty = front(json::array(), json{{"moves", json::array()}});
  EXPECT_TRUE(has(release_section(empty, json::array()), "No promotion between branches is set up here"));
  EXPECT_TRUE(has(release_section(empty, fail("no <landed>")), "</div><p class=err>no &lt;landed&gt;</p>"));
}

TEST(FrontCompute, ComputeCostAndLatestResults) {
  // The entry owned by halvorix is the shared compute and the others are the visitor's own. The
  // one with an empty name is left out, and the price of 0.012 is shown with two decimals.
  const json capacity = {{"backends",
                          {{{"owner", "halvorix"}, {"size", "4x"}, {"price_per_min", 0.012}, {"running", 2}},
                           {{"owner", "acme"}, {"backend", "lab-box"}, {"in_use", 3}},
                           {{"owner", "acme"}, {"backend", ""}}}},
                         {"eta_secs", 90}};
  // The 2 running checks come from the backend's own count, as only one job in this list is
  // running; the 1 waiting is the queued job.
  const std::string line = compute_line(capacity, json::array({{{"state", "queued"}}, {{"state", "running"}}}));
  EXPECT_TRUE(has(line, "<p>Compute: Halvorix 4x ($0.01/min) · your 2 checks running there · 1 of yours waiting for "
                        "a machine · the next starts in about 1m 30s</p><p class=dim>Your own: <b>lab-box</b>, 3 "
                        "running</p>"))
      << line;
  // When the jobs cannot be read, the line still appears and speaks as if none were waiting.
  EXPECT_TRUE(has(compute_line(json{{"backends", json::array()}}, fail("no jobs")),
                  "<p>Compute: your own backends only · nothing of yours is waiting for a machine</p>"));
  EXPECT_TRUE(has(compute_line(fail("x"), json::array()), "Compute: not reported by this install."));

  // Amounts are in millionths of a dollar, so 1'250'000 is $1.25. The day named by "to" is today;
  // the day before is shown next to it. Keys a day does not have count as 0, as the machine
  // minutes show.
  const std::string cost = cost_today(json{{"to", "2027-01-02"},
                                           {"by_day", {{{"day", "2027-01-01"}, {"cost", 2'500'000}},
                                                       {{"day", "2027-01-02"}, {"cost", 1'250'000}, {"runs", 4}}}}});
  EXPECT_TRUE(has(cost, "$1.25")) << cost;
  EXPECT_TRUE(has(cost, "$2.50")) << cost;
  EXPECT_TRUE(has(cost, "4 runs · 0 machine minutes · 0 reused")) << cost;
  EXPECT_TRUE(has(cost_today(json{{"to", "d"}, {"by_day", {{{"day", "d"}}}}}), "$0.00"));
  EXPECT_TRUE(has(latest_results(json::array(), kFrontNow), "No check results yet."));
}

TEST(FrontAlarms, GroupedByKindMostFirstWithTheInstallsBehindAFold) {
  // The three stalls differ in age and detail so that the group has to choose: the detail comes
  // from the newest since, "new", and the age from the oldest, 600 s or 10m. The third has no
  // since and decides neither.
  const json stall = {{"name", "queue.stall"}, {"subject", "a/b"}, {"detail", "old"}, {"since", kFrontNow - 600}};
  const json stall2 = {{"name", "queue.stall"}, {"subject", "a/b"}, {"detail", "new"}, {"since", kFrontNow - 60}};
  const json stall3 = {{"name", "queue.stall"}, {"subject", "a/c"}, {"detail", "mid"}};
  const json disk = {{"name", "disk.warn"}, {"subject", "a/b main"}, {"detail", "<full>"}};
  // The single disk alarm is passed first, so the order checked below comes from the size of the
  // groups.
  const std::string rows = alarm_rows({&disk, &stall, &stall2, &stall3}, kFrontNow);
  const size_t q = rows.find("<code>queue.stall</code> × 3"), w = rows.find("<code>disk.warn</code>");
  EXPECT_TRUE(q != std::string::npos && w != std::string::npos && q < w) << rows;
  EXPECT_TRUE(has(rows, "<p>new</p><details><summary class=pointer>Each of the 3</summary>")) << "the latest detail";
  EXPECT_TRUE(has(rows, "since 10m ago")) << "the earliest since: " << rows;
  EXPECT_TRUE(has(rows, "<span class=\"v v-wait\">alarm</span>"));
  EXPECT_TRUE(has(rows, " on <b>a/b main</b><p>&lt;full&gt;</p>")) << "no change object: bold, unlinked: " << rows;

  FrontData d = front(json::array(), json{{"moves", json::array()}});
  d.manager = true;
  // The same alarm is in the list twice and is counted twice: four alarms of one kind. They belong
  // to the install, so the part for developers still says that there is none.
  d.operator_alarms = {&stall, &stall2, &stall3, &stall};
  const std::string section = alarms_section(d);
  EXPECT_TRUE(has(section, "No alarm for developers."));
  EXPECT_TRUE(has(section, "The install&#39;s alarms · 4 in 1 kind</summary>")) << section;
}

TEST(WorkClaims, HeardAgeWhyNobodyHoldsItAndTheChangeCell) {
  const json h1_last150 = json::array({{{"who", "h1"}, {"last", 150}}});
  const json h1_last90 = json::array({{{"who", "h1"}, {"last", 90}}});
  struct Case {
    json entry, agents;
    std::optional<uint64_t> age;
  };
  // With now at 160: a given heard_secs is taken as it is, even when 0. Otherwise the later of the
  // claim and the holder's last sign of life counts, so 150 beats 100 and gives 10, while 90 loses
  // to 100 and gives 60. With neither time there is no age. A claim at 999, in the future, gives 0
  // instead of wrapping below zero; that case also takes its holder from claimed_by. Without any
  // holder there is no age, whatever the claim time.
  const Case cases[] = {
      {{{"heard_secs", 0}, {"holder", "h1"}, {"claimed_at", 100}}, h1_last150, 0},
      {{{"holder", "h1"}, {"claimed_at", 100}}, h1_last150, 10},
      {{{"holder", "h1"}, {"claimed_at", 100}}, h1_last90, 60},
      {{{"holder", "h1"}}, json::array(), std::nullopt},
      {{{"claimed_by", "h1"}, {"claimed_at", 999}}, json::array(), 0},
      {{{"claimed_at", 100}}, h1_last150, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_heard_age(c.entry, c.agents, 160), c.age) << c.entry.dump();

  // A why that is present wins even when it is empty. After it comes a pushed fix, then the number
  // of attempts, and only an item with none of these was never claimed.
  EXPECT_EQ(claim_why_text(json{{"why", ""}, {"pushed", true}}), "");
  EXPECT_EQ(claim_why_text(json{{"pushed", true}, {"attempts", {1, 2, 3}}}),
            "a fix was pushed for it: waiting for its check results");
  EXPECT_EQ(claim_why_text(json{{"pushed", false}, {"attempts", {1}}}), "1 attempt so far; none holds it now");
  EXPECT_EQ(claim_why_text(json::object()), "never claimed");

  // With a change number the cell starts with that number, and without one it starts with the link
  // to the move.
  EXPECT_TRUE(change_cell(json{{"change", 42}, {"repo", "a/b"}, {"from", "x"}}).starts_with("<span class=pr>#42</span> "));
  EXPECT_TRUE(change_cell(json{{"repo", "a/b"}, {"from", "x"}}).starts_with("<a class=plain href=\"/move?repo=a%2Fb&amp;from=x\">"));
  // Only a web address is linked.
  EXPECT_TRUE(change_cell(json{{"change", 1}, {"url", "javascript:alert(1)"}}).starts_with("<span class=pr>#1</span>"));
}

TEST(RowBuilders, TokensSparkPointsClaimTabsSortKeysAndCostRows) {
  // An expiry of 0 means the same as none at all: the token never expires. The admin scope is
  // shown as Operator.
  const auto tokens = token_rows({json{{"id", "t<1>"}, {"scopes", {"admin"}}, {"kind", "agent"}},
                                  json{{"id", "t2"}, {"scopes", {"view"}}, {"expires", 0}}},
                                 kFrontNow);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], (LedgerRow{"<code>t&lt;1&gt;</code>", "Operator", "agent", "never"}));
  EXPECT_EQ(tokens[1][3], "never");

  // A p50 over zero samples says nothing, so it becomes a gap. The point keeps its place, so the
  // later ones do not shift.
  const auto points = flow_spark_points({json{{"push_to_verdict", {{"p50", 5}, {"n", 0}}}},
                                         json{{"push_to_verdict", {{"p50", 2.5}, {"n", 3}}}}},
                                        "push_to_verdict");
  EXPECT_EQ(points, (std::vector<std::optional<double>>{std::nullopt, 2.5}));

  const std::set<std::pair<std::string, std::string>> mine{{"a/b", "x"}};
  const json held = {{"repo", "a/b"}, {"from", "x"}, {"claimed_by", "h"}, {"stale", false}};
  // A holder that is not a string does not count as one, so this item is unclaimed as well as
  // stale.
  const json free = {{"repo", "a/b"}, {"from", "y"}, {"holder", 3}, {"stale", true}};
  // Each row gives a tab and whether it shows the held item and the free one. Tabs 0 and 2 keep
  // the first, 1 and 3 the second, and a number outside these, such as 9, filters nothing.
  const std::vector<std::pair<unsigned, std::array<bool, 2>>> tabs{
      {0, {true, false}}, {1, {false, true}}, {2, {true, false}}, {3, {false, true}}, {9, {true, true}}};
  for (const auto& [tab, shown] : tabs) {
    EXPECT_EQ(claim_filter(&mine, held, tab), shown[0]) << tab;
    EXPECT_EQ(claim_filter(&mine, free, tab), shown[1]) << tab;
  }
  EXPECT_FALSE(claim_filter(nullptr, held, 0)) << "no set: nothing is yours";

  // In ascending order the wait for a slot comes first, with 0 in the second part despite its
  // position of 7. A train wait without a position gets the largest value there and in the third
  // part, so it goes last.
  const json slot = {{"state", "waiting"}, {"change", 4}, {"wait", {{"on", "slot"}, {"position", 7}}}};
  const json train = {{"state", "waiting"}, {"change", 5}, {"wait", {{"on", "train"}}}};
  EXPECT_EQ(change_sort_key(slot)[1], 0u);
  EXPECT_EQ(change_sort_key(train)[1], UINT64_MAX);
  EXPECT_EQ(change_sort_key(train)[2], UINT64_MAX);

  std::vector<CostRow> costs;
  // Rows with the same key are added up in place, in the order the keys first appeared. Agent
  // attempts count as runs, so lint has 2 + 1 + 1 = 4, and a missing field adds nothing.
  add_cost_row(costs, "lint", json{{"runs", 2}, {"agent_attempts", 1}, {"minutes", 4}});
  add_cost_row(costs, "unit", json{{"runs", 1}});
  add_cost_row(costs, "lint", json{{"runs", 1}, {"hits", 2}, {"cost_actual", 10}});
  ASSERT_EQ(costs.size(), 2u);
  EXPECT_EQ(costs[0].key, "lint");
  EXPECT_EQ(costs[0].runs, 4u);
  EXPECT_EQ(costs[0].hits, 2u);
  EXPECT_EQ(costs[0].minutes, 4u);
  EXPECT_EQ(costs[0].cost_actual, 10u);
}

TEST(WorkSelections, HoldersChecksAndTheChangeABlockedMoveWaitsFor) {
  // A string in holder wins over claimed_by, so the first item is ana's and not bo's. The 7 is no
  // name, so the second falls back to claimed_by, and a null there leaves the third unclaimed.
  const json ana = {{"holder", "ana"}, {"claimed_by", "bo"}};
  const json bo = {{"holder", 7}, {"claimed_by", "bo"}};
  const json free = {{"claimed_by", nullptr}};
  const std::vector<const json*> work{&ana, &bo, &free};
  // The results are pointers into the list given, so these comparisons are on identity and not on
  // equal content.
  EXPECT_EQ(claims_of(work, "ana"), (std::vector<const json*>{&ana}));
  EXPECT_EQ(claims_of(work, "bo"), (std::vector<const json*>{&bo}));
  EXPECT_EQ(unclaimed_items(work), (std::vector<const json*>{&free}));
  const json named = {{"check", "lint"}}, unnamed = {{"check", 3}};
  EXPECT_EQ(items_with_check(std::vector<const json*>{&named, &unnamed}), (std::vector<const json*>{&named}));

  // The numbers are looked up within the blocked move's own repo, which is why #8 of o/x must not
  // be found.
  const json moves = json::array({
      {{"repo", "a/b"}, {"change", 7}, {"state", "green"}},
      {{"repo", "a/b"}, {"change", 9}, {"state", "red"}, {"failing", json::array({"<lint>"})}},
      {{"repo", "o/x"}, {"change", 8}, {"state", "red"}},
      {{"repo", "a/b"}, {"change", 5}, {"state", "conflict"}},
  });
  const json blocked = {{"repo", "a/b"}, {"state", "blocked"}};
  // A green change holds nothing up, so there is no text for it even though it is found.
  EXPECT_EQ(blocked_by_text("B", blocked, 7, moves), std::nullopt);
  EXPECT_EQ(blocked_by_text("B", blocked, 8, moves), std::nullopt) << "another repo's #8";
  EXPECT_EQ(blocked_by_text("B", blocked, "5", moves), std::nullopt) << "not a number";
  EXPECT_EQ(blocked_by_text("B", blocked, 5, moves), "B; #5 has a conflict");
  const auto red = blocked_by_text("B", blocked, 9, moves);
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->starts_with("B; #9 is failing")) << *red;
  EXPECT_FALSE(has(*red, "<lint>")) << "escaped: " << *red;
}

TEST(PageSelections, RunningChecksSlugsChannelsAndAlarms) {
  // The second job has no check name and is shown by its state, and its expected time of 0 must
  // not be divided by. The state is compared exactly, so "Queued" with a capital is kept.
  const json jobs = json::array({
      {{"repo", "a/b"}, {"move", "x"}, {"to", "main"}, {"check", "lint"}, {"state", "running"}, {"elapsed", 150},
       {"expected", 100}, {"backend", "box"}},
      {{"repo", "a/b"}, {"move", "x"}, {"to", "main"}, {"state", "preparing"}, {"elapsed", 5}, {"expected", 0}},
      {{"repo", "a/b"}, {"move", "x"}, {"to", "main"}, {"check", "unit"}, {"state", "queued"}},
      {{"repo", "a/b"}, {"move", "y"}, {"to", "main"}, {"check", "<b>"}, {"state", "Queued"}},
  });
  const auto rows = running_job_row(jobs);
  ASSERT_EQ(rows.size(), 3u) << "only the job queued exactly is left out";
  // 150 s of an expected 100 s is 150%, and true marks the bar as over its time.
  EXPECT_EQ(rows[0][3], bar_meter(150, true) + " 2m 30s of ~1m 40s");
  EXPECT_EQ(rows[1][1], "preparing");
  EXPECT_EQ(rows[1][3], "5s") << "no bar without an expected time";
  EXPECT_EQ(rows[2][1], "<code>&lt;b&gt;</code>");
  // Only the jobs of branch x are taken, without the queued one, and the time comes without a bar
  // here.
  const auto mine = move_running_check_row(jobs, "a/b", "x");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0][2], "2m 30s of ~1m 40s");

  // Each character that is not kept becomes one dash: the space, both brackets and the Greek
  // letter give four. The letter counts once although it takes two bytes in UTF-8, and dashes are
  // neither merged nor trimmed.
  EXPECT_EQ(first_error_slug("unit tests (\u03b1)"), "unit-tests----");
  // The personal channel gets no checkbox under either value of the flag. The id becomes part of
  // the input's name, and the channel's name is escaped.
  const json channels = json::array({{{"id", "p"}, {"name", "Mine"}, {"personal", true}},
                                     {{"id", "t"}, {"name", "<Team>"}}});
  EXPECT_EQ(channel_checkbox(channels, false),
            std::vector<std::string>{"<label class=check><input type=checkbox name=\"ch.t\" value=on> &lt;Team&gt;</label>"});
  EXPECT_EQ(channel_checkbox(channels, true).size(), 1u);
  const json alarms = json::array({{{"cleared", false}}, {{"cleared", nullptr}}, json::object()});
  EXPECT_EQ(uncleared_alarms(alarms).size(), 2u);
  // Only a boolean true counts as red, so the 1 does not, and a red row without a title is left
  // out. The views point into the array passed in, which lives only to the end of this statement,
  // so such a result must not be kept beyond its source.
  EXPECT_EQ(red_row_titles(json::array({{{"red", 1}, {"title", "a"}}, {{"red", true}, {"title", "b"}}, {{"red", true}}})),
            std::vector<std::string_view>{"b"});
}

}  // namespace
}  // namespace halvorix::ui
