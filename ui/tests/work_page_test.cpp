// The work page over canned answers: its tabs and filters, the order of its
// reds, the questions tab's cards, forms and rulings, and the reading of a
// question's free text.

#include <gtest/gtest.h>

#include "ui/flow/flow_pages.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/work/questions.hpp"
#include "ui/work/work_page.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

TEST(WorkPage, TabsFiltersAndTheOrderOfReds) {
  Canned c;
  // Three reds and one issue, which is why the "All" count below is 3. The issue's url has a
  // script scheme, and the page must not turn it into a link.
  c.answers["work"] = json::array({
      {{"repo", "a/b"}, {"from", "A"}, {"at", 100}, {"items", {{{"check", "lint"}}}}},
      {{"repo", "a/b"}, {"from", "B"}, {"at", 50}, {"stale", true}, {"holder", "bot<1>"}},
      {{"repo", "a/b"}, {"from", "C"}, {"at", 10}, {"kind", "rebase"}, {"why", "no host <asked>"}},
      {{"kind", "issue"}, {"repo", "a/b"}, {"issue", 5}, {"title", "<t>"}, {"url", "javascript:alert(1)"}},
  });
  // Only C is listed as the caller's own, so "Yours" counts one of the three reds.
  c.answers["my_work"] = json{{"moves", {{{"repo", "a/b"}, {"from", "C"}}}}};
  c.answers["moves"] = json::array();
  c.answers["health"] = json::object();
  // The query names no `show`, so the roles decide what opens: "operate" lands on Yours, while
  // "manage" below gets all three reds.
  const std::string mine = work_page(c.ctx({"operate"}), json::object(), false);
  EXPECT_TRUE(has(mine, "<a class=\"car front\" href=\"/work?show=yours\" aria-current=true>Yours <b>1</b></a>"));
  EXPECT_TRUE(has(mine, "Stale claims <b>1</b>"));
  EXPECT_TRUE(has(mine, "no host &lt;asked&gt;"));
  EXPECT_FALSE(has(mine, "Hosts taking work"));  // a developer sees no backlog

  const std::string all = work_page(c.ctx({"manage"}), json::object(), false);
  EXPECT_TRUE(has(all, "Hosts taking work"));
  EXPECT_TRUE(has(all, "All <b>3</b>"));
  // By `at` alone the order would be C, B, A (10, 50, 100). B comes first only because it is
  // stale, and the other two follow with the older one ahead.
  const size_t b = all.find("from=B"), cc = all.find("from=C"), a = all.find("from=A");
  EXPECT_TRUE(b < cc && cc < a) << "stale first, then by `at`";
  EXPECT_TRUE(has(all, "<b>bot&lt;1&gt;</b>"));

  const std::string issues = work_page(c.ctx(), json{{"tab", "issues"}}, false);
  EXPECT_TRUE(has(issues, "<span class=pr>#5</span> &lt;t&gt;"));
  EXPECT_FALSE(has(issues, "javascript:"));
  // Tab names are case-sensitive, so "Issues" does not open the issues tab.
  EXPECT_EQ(work_page(c.ctx(), json{{"tab", "Issues"}}, false).find("Issues taken as work"), std::string::npos);
}

// The cells of the reds, issues and agents tables, and the issues' order.
TEST(WorkPage, TheRowsOfEachTable) {
  // The ages expected below are counted from this moment, so the fixture's clock has to stand at
  // the same value. For example, `now - 120` must read "held 2m ago".
  constexpr uint64_t now = 1'700'000'000;
  Canned c;
  // One list feeds three tables: the first three items are reds, the last three are issues, and
  // the holders turn up again on the agents tab. Each row leaves out different fields, so that the
  // cells reach their fallback texts.
  c.answers["work"] = json::array({
      // Held through `claimed_by` only, no time of its own: held never; its
      // agent last called 90 s ago.
      {{"repo", "a/b"}, {"from", "x"}, {"kind", "Rebase"}, {"claimed_by", "h1"}, {"items", {json::object(), json::object()}}},
      // Stale, no due: the chip and the last-heard text only.
      {{"repo", "a/b"}, {"from", "y"}, {"to", "main"}, {"holder", "h2"}, {"stale", true}, {"heard_secs", 30}},
      // Nobody holds it: a fix was pushed.
      {{"repo", "a/b"}, {"from", "z"}, {"kind", "rebase"}, {"pushed", true}, {"attempts", {1, 2}}, {"blocks", 2}},
      {{"kind", "issue"}, {"issue", 1}, {"url", ""}, {"title", "old"}, {"age_secs", 900}, {"change", 7}},
      {{"kind", "issue"}, {"title", "blocks"}, {"blocks", 5}, {"change", 8}, {"from", "fix"}, {"repo", "a/b"}},
      {{"kind", "issue"}, {"issue", 3}, {"title", "first"}, {"first", true}, {"holder", "h1"}, {"since", now - 120}},
  });
  // h1 both calls and holds work, while "idle" holds nothing and its `last` of 0 means it never
  // called. h2 is left out on purpose: it is known only as a holder.
  c.answers["agents"] = json::array({{{"who", "h1"}, {"last", now - 90}, {"calls", 4}, {"last_op", "claim"}},
                                     {{"who", "idle"}, {"last", 0}}});
  c.answers["moves"] = json::array();
  c.answers["health"] = json::object();
  const std::string reds = work_page(c.ctx({"manage"}), json{{"show", "all"}}, false);
  // The two last-heard times come from different places: 1m 30s from h1's `last` in the agents
  // answer, and 30s from the item's own `heard_secs`. The two empty items still put their
  // separator into the checks cell.
  for (const char* cell : {
           "<a class=plain href=\"/move?repo=a%2Fb&amp;from=x\">",  // no move found: the plain link
           "<span class=\"v v-red\">red</span>",                        // "Rebase" is a red
           ">, </td>",                                                // checks without names
           "held never",
           "<span class=why>last heard 1m 30s ago</span>",
           "<span class=\"v v-red\">stale</span> <span class=why>last heard 30s ago</span>",
           "<span class=\"v v-wait\">conflict</span>",
           "<span class=why>a fix was pushed for it: waiting for its check results</span>",
           "<span class=dim>nobody</span>",
       })
    EXPECT_TRUE(has(reds, cell)) << cell << "\n" << reds;

  const std::string issues = work_page(c.ctx(), json{{"tab", "issues"}}, false);
  // The space before and the tag after each title keep the search from hitting the same word
  // elsewhere in the page. The items were given as old, blocks, first, so keeping the input order
  // would fail.
  const size_t first = issues.find(" first<br>"), blocks = issues.find(" blocks<br>"), old = issues.find(" old<br>");
  EXPECT_TRUE(first < blocks && blocks < old) << "priority, then blocks, then age: " << issues;
  // An item without an issue number shows #0. Change 7 has no repo and branch to link to and stays
  // plain text, while change 8 has both and becomes a link. An age of 900 s reads 15m 0s.
  for (const char* cell : {"<span class=pr>#1</span> old", "<span class=pr>#0</span> blocks", ">#7</td>",
                           "<a class=plain href=\"/move?repo=a%2Fb&amp;from=fix\">#8</a>", "held 2m ago",
                           "<span class=\"v v-red\">priority</span>", ">15m 0s</td>", "<span class=dim>none yet</span>"})
    EXPECT_TRUE(has(issues, cell)) << cell << "\n" << issues;
  // Only `work` is answered here, so the tab has to reach its empty text without the other
  // answers.
  Canned none;
  none.answers["work"] = json::array();
  EXPECT_TRUE(has(work_page(none.ctx(), json{{"tab", "issues"}}, false), "No issue is open as work."));

  const std::string agents = work_page(c.ctx(), json{{"tab", "agents"}}, false);
  const size_t h1 = agents.find("<b>h1</b>"), idle = agents.find("<b>idle</b>"), h2 = agents.find("<b>h2</b>");
  EXPECT_TRUE(h1 < idle && idle < h2) << "the agents, then the holders not among them: " << agents;
  // h1 holds a red and an issue without a repo, yet its cell names just the red. h2 has no call on
  // record, so its stale chip stands beside "never called".
  for (const char* cell : {">1m 30s ago</td>", ">a/b x</td>", "<code>claim</code>", "never called",
                           "<span class=\"v v-red\">stale</span> never called", "<span class=dim>nothing</span>"})
    EXPECT_TRUE(has(agents, cell)) << cell << "\n" << agents;
}

TEST(WorkPage, TheQuestionsTabAnswersOnAPostAndHidesGonePrs) {
  Canned c;
  // One question for each fate: q-0042 waits for a ruling, q-7 belongs to a branch with no open
  // PR, q-8 reads as trouble in the agent's environment, and q-9 is already ruled. The summary
  // line checked below counts the first three.
  c.answers["questions"] = json::array({
      {{"id", "q-0042"}, {"repo", "a/b"}, {"from", "x"}, {"asked_by", "bot"}, {"at", 1'699'999'000},
       {"question", "# Fixing <lint>\nShould I do one of these:\n- keep it,\n- drop it, or\n- rename it."}},
      {{"id", "q-7"}, {"repo", "a/b"}, {"from", "gone"}, {"asked_by", "bot"}, {"question", "Why?"}},
      {{"id", "q-8"}, {"repo", "a/b"}, {"from", "x"}, {"asked_by", "bot"}, {"question", "sandbox said permission denied"}},
      {{"id", "q-9"}, {"repo", "a/b"}, {"from", "x"}, {"ruling", "yes"}, {"ruled_by", "ann"}, {"question", "Ok?"}},
  });
  // This is the only open move. Questions are matched to it by repo and branch, so q-7 on branch
  // `gone` finds none and is hidden.
  c.answers["moves"] = json::array({{{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", "red"}, {"change", 3}}});
  c.answers["answer"] = json::object();
  // The last argument marks a POST. The canned list does not change after the answer, so q-0042
  // still appears with its buttons beneath the notice.
  const std::string html = work_page(c.ctx({"operate"}), json{{"do", "answer"}, {"id", "q-0042"}, {"ruling", "keep it"}}, true);
  // The ruling has to be sent before anything is read for the page; otherwise the page would show
  // the state from before it.
  EXPECT_EQ(c.calls.front().first, "answer");
  EXPECT_TRUE(has(html, "<p class=ok>Q-42 is ruled: keep it</p>"));
  EXPECT_TRUE(has(html, "1 needs a ruling · 1 agent environment issue · 1 on PRs that are no longer open are hidden"));
  // Options are read from the list lines without their closing punctuation, "keep it," losing its
  // comma and "rename it." its full stop, because the button's value is exactly what is submitted
  // as the ruling.
  EXPECT_TRUE(has(html, "<button class=btn name=ruling value=\"keep it\">keep it</button>"));
  EXPECT_TRUE(has(html, "<button class=btn name=ruling value=\"rename it\">rename it</button>"));
  // The heading line of the question is taken out of the text and shown as what the agent was
  // doing.
  EXPECT_TRUE(has(html, "<p><span class=dim>Was doing:</span> Fixing &lt;lint&gt;</p>"));
  EXPECT_TRUE(has(html, "Close: not a ruling"));
  EXPECT_TRUE(has(html, ">yes</td>"));
  EXPECT_FALSE(has(html, "from=gone"));

  Canned agent = c;
  // The copy also takes over the recorded calls. Without clearing them, the earlier "answer" would
  // make the check below fail.
  agent.calls.clear();
  // The agent role outweighs "operate": with both, the page offers no ruling buttons. `all` brings
  // back the question on the closed PR, marked as such.
  const std::string seen = work_page(agent.ctx({"agent", "operate"}), json{{"tab", "questions"}, {"all", "1"}}, false);
  EXPECT_FALSE(has(seen, "name=ruling"));
  EXPECT_FALSE(agent.called("answer"));
  EXPECT_TRUE(has(seen, "gone <span class=dim>(no open PR)</span>"));
}

TEST(WorkPage, QuestionReading) {
  // Leading zeros are dropped, but one digit is kept, so "q-000" does not end up without a number.
  EXPECT_EQ(question_label("q-000"), "Q-0");
  EXPECT_EQ(question_label("abc"), "Q-abc");
  // Repeated leading q's are dropped, not just the first.
  EXPECT_EQ(question_label("qqa7"), "Q-a7");
  // A long id is cut to its last six characters.
  EXPECT_EQ(question_label("x-abcdef123"), "Q-def123");
  // The limit is 200 characters before the ellipsis, so the result is longer than the limit by
  // that one sign.
  EXPECT_EQ(short_text(std::string(201, 'a')), std::string(200, 'a') + "…");
  // Runs of spaces and newlines fold into one space, and the ends are trimmed.
  EXPECT_EQ(short_text("  a \n b  "), "a b");
  // Without a question mark no sentence can serve as the title, so a fixed one stands in and
  // points to the text below.
  const auto plain = question_view(json{{"question", "No question mark here"}});
  EXPECT_EQ(plain.title, "The agent needs a ruling to go on: what it wrote is below.");
  // A question asked by "halvorix" itself in this known wording is retold in plain words, with the
  // 3 taken out of "+3 test(s)".
  const auto own = question_view(json{{"asked_by", "halvorix"},
                                      {"question", "unit: +3 test(s) passed on main and ran neither as PASS nor FAIL on x"}});
  EXPECT_EQ(own.title, "3 tests that pass on main did not run on this PR. Were they removed on purpose?");
  const auto numbered = question_view(json{{"question", "Pick one of:\n1) first\n2. second\n3- third"}});
  // "1)" and "2." count as list marks but "3-" does not, so the third line is no option.
  EXPECT_EQ(numbered.options, (std::vector<std::string>{"first", "second"}));
  // The wording is matched without regard to case, but an explicit kind of "ruling" in the next
  // case overrides what the text suggests.
  EXPECT_TRUE(question_view(json{{"question", "PERMISSION Denied"}}).env);
  EXPECT_FALSE(question_view(json{{"question", "PERMISSION Denied"}, {"kind", "ruling"}}).env);
}

TEST(WorkPage, PagesOfOpsNotInThisBuildSayItInOneLine) {
  Canned c;  // answers nothing: every op is "not available in this build"
  for (const std::string& html : {flow_page(c.ctx(), json::object()), unshipped_page(c.ctx(), json::object())}) {
    // Exactly one: a page that asks for several ops must not repeat the line for each of them.
    EXPECT_EQ(count_of_text(html, "<p class=\"dim later\">"), 1u) << html;
    EXPECT_FALSE(has(html, "class=err"));
  }
}

}  // namespace
}  // namespace halvorix::ui
