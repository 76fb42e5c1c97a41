// The changes page over canned answers: its order (ties included), the
// query filters, the group links and the superseded fold, the counts of its
// lead, which operations it runs, its failures; and the cells of one row.

#include <gtest/gtest.h>

#include "ui/changes/changes_page.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui::changes_page_test {

using namespace page_fixture;

// A fixed clock: the etas in these tests are offsets from it, so kChangesNow + 90 means due in a
// minute and a half whenever the test runs.
constexpr uint64_t kChangesNow = 1'700'000'000;

// Builds one change record in repo a/b aimed at main. It has no number, author or wait unless
// `more` brings them.
json change(std::string from, std::string state, json more = json::object()) {
  json m{{"repo", "a/b"}, {"from", std::move(from)}, {"to", "main"}, {"state", std::move(state)}};
  // Keys in `more` win over the defaults above, so {"to", "rel"} replaces main. The merge is
  // shallow: a nested object such as wait goes in whole.
  m.update(more);
  return m;
}

// The branches of the rows of the table with that caption, in page order;
// empty when there is no such table.
std::vector<std::string> listed(const std::string& html, const std::string& caption) {
  std::vector<std::string> out;
  // The whole caption element is matched, tags included, so the same words elsewhere on the page,
  // in a heading or a link, do not count as the table.
  const size_t table = html.find("<caption class=\"sr\">" + caption + "</caption>");
  if (table == std::string::npos) return out;
  // Links past this point belong to a later table. Without the bound, the rows of the fold would
  // be counted among those of the main table.
  const size_t end = html.find("</table>", table);
  // The key as it stands inside an href, with the ampersand escaped. What follows it is still
  // URL-encoded, so feat/x comes back as feat%2Fx and expectations must be written that way.
  const std::string key = "&amp;from=";
  // One entry per matching link, not per table row: a second link with a from parameter in the
  // same row would list its branch twice.
  for (size_t at = html.find(key, table); at != std::string::npos && at < end; at = html.find(key, at + 1)) {
    const size_t from = at + key.size();
    // The value runs to the closing quote of the href, so this relies on from being the last
    // parameter of the link.
    out.push_back(html.substr(from, html.find('"', from) - from));
  }
  return out;
}

// Both captions must equal the page's text to the letter. After a rewording, listed() finds no
// table and returns an empty list, which a case expecting no rows would still accept.
const std::string kMain = "Open PRs and what each waits on";
const std::string kFold = "Superseded PRs";

TEST(ChangesPage, OrderedByGroupPlaceEtaThenTheGreaterNumber) {
  Canned c;
  // The records come in an order unlike the expected one, so the page has to sort them. Only
  // same-a and same-b, which have nothing to tell them apart but the branch, stand as they should
  // come out.
  c.answers["moves"] = json::array({
      change("q-none", "green", {{"change", 1}, {"wait", {{"on", "train"}}}}),
      change("q2", "green", {{"change", 5}, {"wait", {{"on", "train"}, {"position", 2}}}}),
      change("q1", "green", {{"change", 9}, {"wait", {{"on", "train"}, {"position", 1}}}}),
      change("draft", "draft", {{"change", 2}, {"wait", {{"eta", kChangesNow + 5}}}}),
      change("run-20", "running", {{"change", 20}}),
      change("run-10", "running", {{"change", 10}}),
      change("run-none", "running"),
      change("run-eta", "running", {{"change", 30}, {"wait", {{"eta", kChangesNow + 60}}}}),
      change("red", "red", {{"change", 3}}),
      change("same-a", "odd"),
      change("same-b", "odd"),
      change("gone", "superseded", {{"change", 4}}),
  });
  c.answers["costs"] = json::object();
  // The jobs of a change are those of its own repo.
  c.answers["jobs"] = json::array({{{"repo", "x/y"}, {"move", "run-10"}, {"state", "running"}, {"check", "other"}},
                                   {{"repo", "a/b"}, {"move", "run-10"}, {"state", "queued"}, {"check", "later"}},
                                   {{"repo", "a/b"}, {"move", "run-10"}, {"state", "running"}, {"check", "lint"}}});
  const std::string html = changes_page(c.ctx(), json::object());
  // Of the three jobs on run-10, "other" belongs to repo x/y and "later" is still queued, which
  // leaves lint as the one check named.
  EXPECT_TRUE(has(html, "<span class=lead>Testing now: lint</span>")) << html;
  // Within the running group the eta puts run-eta first, then 20 comes before 10, and run-none,
  // with no number, is last. In the train, place 1 precedes place 2 and a change with no place
  // follows both. The two "odd" changes tie on everything and keep the order of the answer.
  EXPECT_EQ(listed(html, kMain), (std::vector<std::string>{"run-eta", "run-20", "run-10", "run-none", "red", "q1", "q2",
                                                          "q-none", "draft", "same-a", "same-b"}));
  EXPECT_EQ(listed(html, kFold), std::vector<std::string>{"gone"});
  EXPECT_TRUE(has(html, "<summary>1 superseded</summary>"));
  // Twelve counts the superseded change too: eleven rows in the main table and one in the fold.
  // The one that needs a person is the red change.
  EXPECT_TRUE(has(html, "12 open · 1 needs a person"));
  EXPECT_TRUE(c.called("jobs"));
}

TEST(ChangesPage, FiltersGroupLinksAndTheFold) {
  // The numbers 42, 142 and 420 all contain 42 while 7 does not, and the authors and targets
  // differ in letter case. That lets the cases below tell a search that ignores case from a target
  // that must match exactly.
  const json moves = json::array({
      change("feat/x", "running", {{"change", 42}, {"author", "ANN"}}),
      change("y", "green", {{"change", 142}, {"author", "bob"}, {"to", "Main"}}),
      change("z", "superseded", {{"change", 420}, {"author", "Bob"}, {"to", "rel"}}),
      change("w", "conflict", {{"change", 7}, {"author", "carl"}}),
  });
  // One query with the branches expected in each table, then substrings the page must contain and
  // substrings it must not.
  struct Case {
    json query;
    std::vector<std::string> main, fold;
    std::vector<std::string> want, refuse;
  };
  // With state=superseded, z moves into the main table and the fold goes away. A lone "#" as the
  // search leaves all four changes. The state green selects y although no group link is lit for
  // it. Target main leaves out y, whose target is Main. The search "  #42 " is trimmed for
  // matching but put back in its box as typed, and BOB finds both bob and Bob.
  const std::vector<Case> cases{
      {json::object(), {"feat%2Fx", "w", "y"}, {"z"},
       {"4 open · 1 needs a person", "<a class=\"car front\" href=\"/changes\">All 4</a>", "Needs a person 1</a>",
        "Superseded 1</a>"},
       {"aria-current=page>Needs", "car front\" href=\"/changes?"}},
      {{{"state", "superseded"}}, {"z"}, {}, {"aria-current=page>Superseded 1</a>"}, {"<summary>"}},
      {{{"state", "testing"}, {"q", "#"}}, {"feat%2Fx"}, {},
       {"<a class=\"car front\" href=\"/changes?state=testing&amp;q=%23\" aria-current=page>Testing now 1</a>",
        "<a class=\"car\" href=\"/changes?q=%23\">All 4</a>"},
       {}},
      {{{"state", "green"}}, {"y"}, {}, {}, {"car front"}},
      {{{"mine", "yes"}}, {"feat%2Fx"}, {}, {"href=\"/changes?state=draft&amp;mine=1\"", "1 open · 0 need a person"}, {}},
      {{{"target", "main"}}, {"feat%2Fx", "w"}, {}, {"<option value=\"main\" selected>"}, {}},
      {{{"q", "  #42 "}}, {"feat%2Fx", "y"}, {"z"}, {"value=\"  #42 \""}, {}},
      {{{"q", "BOB"}}, {"y"}, {"z"}, {}, {}},
  };
  for (const auto& k : cases) {
    // A new fixture for each case, so answers and recorded calls do not carry over from one query
    // to the next.
    Canned c;
    c.answers["moves"] = moves;
    c.answers["costs"] = json::object();
    c.answers["jobs"] = json::array();
    const std::string html = changes_page(c.ctx(), k.query);
    EXPECT_EQ(listed(html, kMain), k.main) << k.query.dump();
    EXPECT_EQ(listed(html, kFold), k.fold) << k.query.dump();
    for (const auto& w : k.want) EXPECT_TRUE(has(html, w)) << k.query.dump() << ": " << w << "\n" << html;
    for (const auto& r : k.refuse) EXPECT_FALSE(has(html, r)) << k.query.dump() << ": " << r;
    // Every target once, sorted, whatever the filters hide.
    EXPECT_TRUE(has(html, ">any</option><option value=\"Main\">Main</option><option "
                          "value=\"main\"") &&
                has(html, ">main</option><option value=\"rel\">rel</option></select>"))
        << k.query.dump() << html;
    // The field is present even with no project chosen, holding an empty value.
    EXPECT_TRUE(has(html, "<input type=\"hidden\" name=\"project\" value=\"\">")) << k.query.dump();
  }
}

TEST(ChangesPage, EmptyFailedAndScopedAnswers) {
  {
    // No answer is set for jobs: with no change being tested, merged or queued, the page has no
    // reason to ask for them.
    Canned c;
    c.answers["moves"] = json::array();
    c.answers["costs"] = json::object();
    const std::string html = changes_page(c.ctx(), json::object());
    EXPECT_TRUE(has(html, "0 open · 0 need a person"));
    // The group links stay in place with a count of 0 when there is nothing to list.
    EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/changes\">All 0</a>"));
    EXPECT_TRUE(has(html, "Draft 0</a>"));
    EXPECT_TRUE(has(html, "No PR matches."));
    EXPECT_FALSE(has(html, "superseded</summary>"));
    EXPECT_FALSE(c.called("jobs")) << "nothing is tested, merged or queued";
  }
  {
    Canned c;
    // Without the moves there is nothing to draw, so the page stops at the error and asks for
    // neither costs nor jobs. The angle brackets show that the message is escaped.
    c.failures["moves"] = "store <down>";
    const std::string html = changes_page(c.ctx(), json::object());
    EXPECT_TRUE(has(html, "<p class=err>store &lt;down&gt;</p>"));
    EXPECT_FALSE(c.called("costs"));
    EXPECT_FALSE(c.called("jobs"));
  }
  {
    // Costs and jobs failing: the rows are drawn without them.
    Canned c;
    // The change is running so that the page does ask for jobs, and that failure is reached as
    // well as the one for costs.
    c.answers["moves"] = json::array({change("x", "running", {{"change", 1}})});
    c.failures["costs"] = "no";
    c.failures["jobs"] = "no";
    const std::string html = changes_page(c.ctx(), json::object());
    EXPECT_EQ(listed(html, kMain), std::vector<std::string>{"x"});
    // An unknown cost leaves the cell empty instead of showing $0.00, which would read as a known
    // figure.
    EXPECT_EQ(column_cells(html, "Open PRs and what each waits on", "Cost"), std::vector<std::string>{""}) << html;
  }
  {
    // A project keeps its repos' changes and its name in every link.
    Canned c;
    c.answers["projects"] = json::array({{{"name", "web"}, {"repos", {"a/web"}}}});
    // "in" overrides the default repo with a/web, the project's one repo. "out" stays in a/b and
    // must disappear, along with its target main.
    c.answers["moves"] = json::array({change("in", "draft", {{"repo", "a/web"}, {"to", "rel/1"}}), change("out", "draft")});
    c.answers["costs"] = json::object();
    const std::string html = changes_page(c.ctx(), json{{"project", "web"}, {"target", "rel/1"}});
    EXPECT_EQ(listed(html, kMain), std::vector<std::string>{"in"});
    EXPECT_TRUE(has(html, "href=\"/changes?state=draft&amp;target=rel%2F1&amp;project=web\"")) << html;
    EXPECT_FALSE(has(html, "<option value=\"main\">")) << "targets of changes outside the project";
    // An unknown project gives a page that names it and has no table, rather than falling back to
    // the changes of all projects.
    const std::string missing = changes_page(c.ctx(), json{{"project", "nope"}});
    EXPECT_FALSE(has(missing, kMain));
    EXPECT_TRUE(has(missing, "nope"));
  }
}

// Calls change_row directly with lookups filled by hand, so each cell can be traced to the one
// entry it is made from.
TEST(ChangeRow, TheSevenCells) {
  ChangeLookups lookups;
  lookups.now = kChangesNow;
  const json jobs;
  // The lookups hold pointers to the jobs and, below, to the conflicting change. Both are named
  // locals because they must outlive each change_row call.
  lookups.jobs = &jobs;
  // Pairs of place and number for the train into main of a/b. Place 4 is missing, so the places
  // need not be contiguous.
  lookups.trains[{"a/b", "main"}] = {{1, 11}, {2, 12}, {3, 13}, {5, 15}};
  const json conflict = change("base", "conflict", {{"change", 12}});
  lookups.by_number[{"a/b", 12}] = &conflict;
  // Costs are keyed by the repo and by source and target joined with an arrow. Amounts are in
  // millionths of a dollar: 1'500'000 shows as $1.50.
  lookups.costs[{"a/b", "q→main"}] = 1'500'000;
  lookups.distinct_repos = 1;

  const json queued = change("q", "green", {{"change", 13}, {"url", "https://forge.test/a/b/pull/13"}, {"author", "<ann>"},
                                            {"wait", {{"on", "train"}, {"position", 3}, {"of", 5}, {"eta", kChangesNow + 90}}}});
  const LedgerRow row = change_row(queued, lookups);
  ASSERT_EQ(row.size(), 7u);
  EXPECT_TRUE(row[0].starts_with("<a href=\"https://forge.test/a/b/pull/13\">#13</a> <a href=\"/move?repo=a%2Fb&amp;from=q\">"))
      << row[0];
  // With a single repo among the changes, its name under the link would say nothing new and is
  // left out.
  EXPECT_FALSE(has(row[0], "class=sub"));
  // The change is at place 3, so those at places 1 and 2 are ahead of it: #11 and #12. Its own
  // entry, 13, is not named.
  EXPECT_TRUE(has(row[2], "behind #11 and #12")) << row[2];
  EXPECT_EQ(row[3], "3rd of 5");
  EXPECT_FALSE(row[4].empty());
  EXPECT_EQ(row[5], "$1.50");
  EXPECT_EQ(row[6], "&lt;ann&gt;");

  // No `of`: no place, yet the ahead list; no url: "#N "; two repos: the
  // repo under the link.
  lookups.distinct_repos = 2;
  const json no_of = change("n", "green", {{"change", 7}, {"wait", {{"on", "train"}, {"position", 2}}}});
  const LedgerRow bare = change_row(no_of, lookups);
  EXPECT_TRUE(bare[0].starts_with("#7 <a href=")) << bare[0];
  EXPECT_TRUE(has(bare[0], "<span class=sub>a/b</span>"));
  // Place 2 has one change ahead, #11. That list needs the position alone, while the place cell
  // also needs the length.
  EXPECT_TRUE(has(bare[2], "#11")) << bare[2];
  EXPECT_EQ(bare[3], "");
  EXPECT_TRUE(change_row(change("u", "draft", {{"wait", {{"eta", kChangesNow + 90}}}}), lookups)[0].starts_with("<a href=\"/move?"));
  EXPECT_EQ(change_row(change("u", "draft", {{"wait", {{"eta", kChangesNow + 90}}}}), lookups)[4], "") << "a draft has no results due";

  // Stacked on a PR with a conflict: its phrase is added; a PR not listed
  // or in a state with no phrase adds nothing.
  const json stacked = change("s", "waiting", {{"why", "waiting on #12"}});
  // The number is read out of the why text and looked up by repo and number. #12 leads to the
  // conflict record above, whose state supplies the words after the semicolon.
  EXPECT_EQ(change_row(stacked, lookups)[2],
            "<span class=lead>Waiting on #12, which it is stacked on; #12 has a conflict</span><details><summary>Why"
            "</summary><p>waiting on #12</p></details>");
  const json elsewhere = change("s", "waiting", {{"why", "waiting on #99"}});
  // #99 has no entry in by_number, so the sentence ends after the stacking phrase.
  EXPECT_EQ(change_row(elsewhere, lookups)[2],
            "<span class=lead>Waiting on #99, which it is stacked on</span><details><summary>Why</summary><p>waiting on "
            "#99</p></details>");

  // A detail equal to the sentence is not repeated; a hold is added to both.
  const json same = change("d", "odd", {{"why", "held back"}, {"wait", {{"detail", "held back"}}}});
  EXPECT_EQ(change_row(same, lookups)[2], "<span class=lead>held back</span>");
  const json held = change("h", "odd", {{"why", "held back"}, {"held", "budget of 2"}});
  // The hold appears in two wordings: a fixed explanation after a semicolon in the lead, and the
  // record's own text after a full stop in the details.
  EXPECT_EQ(change_row(held, lookups)[2],
            "<span class=lead>held back; prioritized, but not first: this repo&#39;s going-first budget is in use</span>"
            "<details><summary>Why</summary><p>held back. budget of 2</p></details>");

  // The endings follow the last digit except for 11, 12 and 13, and the exception holds past a
  // hundred: 101st, but 111th.
  for (const auto& [p, text] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"}, {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"},
           {22, "22nd"}, {101, "101st"}, {111, "111th"}, {0, "0th"}})
    EXPECT_EQ(ordinal_text(p), text);
}

}  // namespace halvorix::ui::changes_page_test
