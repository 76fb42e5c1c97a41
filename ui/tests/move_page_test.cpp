// The move page over canned answers: its frame, tabs and failure, the cause
// chips, the log view's first-error mark and escaping, the panel's rows and
// the approval panel by role.

#include <gtest/gtest.h>

#include "ui/move/approval_panel.hpp"
#include "ui/move/move_page.hpp"
#include "ui/move/move_panel.hpp"
#include "ui/move/move_tabs.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// The `move` answer of a change whose checks failed. The verdict's head equals the move's head, so
// the failure counts for the code now on the branch, and the work item supplies the command that
// the logs tab prints. The head has 20 characters, so that its cuts to 12 and to 7 can be told
// from the full text.
json red_move() {
  return {{"move",
           {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", "red"}, {"head", "0123456789abcdef0123"},
            {"change", 7}, {"wait", {{"on", "red"}, {"failing", {"lint"}}}}}},
          {"verdicts", {{{"on", "main@abc"}, {"head", "0123456789abcdef0123"}, {"green", false}, {"reds", {"lint"}},
                         {"at", 1'699'999'000}, {"seen", 1'699'998'000}}}},
          {"work", {{"items", {{{"check", "lint"}, {"repro", "make lint"}}}}}}};
}

// One check of each kind the results table must tell apart: failed with a log, passed with a log,
// and reused without one. The failed check has an empty `failed` list, so its cause cannot come
// from a test name and falls back to "your change".
json red_results() {
  return {{"to", "main"},
          {"head", "0123456789abcdef0123"},
          {"checks", {{{"check", "lint"}, {"result", "red"}, {"log", true}, {"failed", json::array()}},
                      {{"check", "unit"}, {"result", "green"}, {"log", true}},
                      {{"check", "docs"}, {"result", "reused"}, {"log", false}}}}};
}

TEST(MovePage, AFailedMoveIs404AndARedChangeShowsItsChecksAndLog) {
  Canned c;
  // `failures` is keyed by operation and holds the error text. The angle brackets make the same
  // line prove that an error is escaped before it reaches the page.
  c.failures["move"] = "no repo <a/b>";
  auto [status, html] = move_page(c.ctx(), json::object(), false);
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(has(html, "<p class=err>no repo &lt;a/b&gt;</p>"));
  // A failed `move` ends the page at once: without the move there is no head whose results could
  // be asked for.
  EXPECT_FALSE(c.called("log"));

  // A second fixture, so that the call checks below see only what the red page asked for.
  Canned r;
  r.answers["move"] = red_move();
  r.answers["log"] = red_results();
  auto [ok, page] = move_page(r.ctx(), json{{"repo", "a/b"}, {"from", "x"}}, false);
  EXPECT_EQ(ok, 200);
  EXPECT_TRUE(has(page, "x → main"));
  // The header cuts the head to 12 characters, the results heading below to 7, both from the same
  // 20-character value.
  EXPECT_TRUE(has(page, "a/b · PR #7 · head <code>0123456789ab</code>"));
  EXPECT_TRUE(has(page, "Check results of head 0123456"));
  EXPECT_TRUE(has(page, "your change"));
  EXPECT_TRUE(has(page, "#first-error-lint\">log</a>"));
  EXPECT_TRUE(has(page, "reused: no run of its own"));
  // The query names neither a tab nor a check, and the checks tab is the current one. In the log
  // test below, a `check` in the query brings up the logs tab instead.
  EXPECT_TRUE(has(page, "class=\"car front\" href=\"/move?repo=a%2Fb&amp;from=x&amp;tab=checks\" aria-current=page"));
  EXPECT_TRUE(has(page, "<b>needs a person:</b> a fix: <code>lint</code> fails on this PR"));
  // `flakes` is needed here because a red check must be given a cause; the checks tab test in
  // move_panel_test.cpp shows that green results do not ask for it.
  EXPECT_TRUE(r.called("flakes"));
  EXPECT_FALSE(r.called("jobs"));  // red: no jobs
  EXPECT_FALSE(has(page, "data-refresh"));
}

TEST(MovePage, TheLogsTabMarksTheFirstErrorAndEscapesHostileLines) {
  Canned r;
  r.answers["move"] = red_move();
  r.answers["log"] = red_results();
  auto ctx = r.ctx();
  // The page calls `log` in two ways that need different answers: with `check` for one log's text,
  // without it for the list of results. Answers keyed by operation name cannot tell these apart,
  // so the handler is replaced, and it has to record the calls itself.
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    r.calls.emplace_back(std::string(op), args);
    if (op == "log" && args.contains("check"))
      return json{{"lines", 1234},
                  {"truncated", true},
                  {"failed", json::array()},
                  {"log", "ok\n\x1b[31m<script>alert(1)</script>\x1b[0m\nerror: bad & worse\n"}};
    if (op == "move") return red_move();
    if (op == "log") return red_results();
    // Whatever else the page asks for fails here, and the page must still be served with status
    // 200.
    return fail("`{}` is not available in this build", op);
  };
  auto [status, html] = move_page(ctx, json{{"repo", "a/b"}, {"from", "x"}, {"check", "lint"}}, false);
  EXPECT_EQ(status, 200);
  // The total comes from `lines` and the remark about the cut from `truncated`. Neither is counted
  // from the text, which has only three lines.
  EXPECT_TRUE(has(html, "1234 lines, the last 200 shown"));
  // The colour codes are gone, the log text is escaped, and the marker stays real markup right
  // before the first error line. Escaping lengthens the text, so an offset found in the raw log
  // must not be applied to the escaped one.
  EXPECT_TRUE(has(html, "&lt;script&gt;alert(1)&lt;/script&gt;\n<span id=first-error-lint></span>error: bad &amp; worse"));
  EXPECT_FALSE(has(html, "\x1b"));
  EXPECT_FALSE(has(html, "<script>alert"));
  // The command is the `repro` of the work item for this check in `red_move`, not part of the
  // `log` answer.
  EXPECT_TRUE(has(html, "Run it again: <code>make lint</code>"));
  // The link to the whole log keeps the anchor, so the reader lands on the same error line in the
  // longer text.
  EXPECT_TRUE(has(html, "&amp;tab=logs&amp;full=1#first-error-lint\">The whole log</a>"));
  EXPECT_TRUE(has(html, "class=\"car front\" href=\"/move?repo=a%2Fb&amp;from=x&amp;tab=logs\" aria-current=page"));
}

TEST(MovePage, CauseChips) {
  // A known flaky test counts when its name occurs inside a failure text and its count is above
  // zero: "net::retry_twice" contains "net::retry" with 3 flakes, while "zero_test" contains
  // "zero" with 0 and stays "your change".
  const json flakes = json::array({{{"test", "net::retry"}, {"flakes", 3}}, {{"test", "zero"}, {"flakes", 0}}});
  struct Case {
    json check;
    std::string want;  // a part of the chip; empty: no chip
  };
  // The rows fix which cause wins. A flaky name beats a near miss: 10.01/10 is only 0.1% off, yet
  // the row that also names net::retry is "flaky suspected". A near miss needs each failure to be
  // one, so "c failed" beside 101/100 gives "your change". In the row with 5/0, 1e999/3 and inf/3,
  // those ratios are passed over without trouble and 2/2 still makes it a near miss.
  const Case cases[] = {
      {{{"result", "red"}}, "your change"},
      {{{"result", "red"}, {"standing", {"t"}}}, "main already red"},
      {{{"result", "red"}, {"failed", {"net::retry_twice"}}}, "flaky suspected"},
      {{{"result", "red"}, {"failed", {"zero_test"}}}, "your change"},
      {{{"result", "red"}, {"failed", {"bench 10.01/10 net::retry"}}}, "flaky suspected"},
      {{{"result", "red"}, {"failed", {"a 101/100", "b 99.5/100"}}},
       "threshold near-miss</span> <span class=dim>a 101/100, b 99.5/100</span>"},
      {{{"result", "red"}, {"failed", {"a 101/100", "c failed"}}}, "your change"},
      {{{"result", "red"}, {"failed", {"x 5/0 y 1e999/3 z inf/3 w 2/2"}}}, "threshold near-miss"},
      {{{"result", "judged nothing"}}, "infra"},
      {{{"result", "green"}}, ""},
  };
  for (const auto& c : cases) {
    const auto chip = verdict_chip(c.check, flakes, "a/b", "main");
    // An empty `want` asks for no chip at all, so the optional itself is tested rather than its
    // text.
    if (c.want.empty()) EXPECT_FALSE(chip) << c.check.dump();
    else EXPECT_TRUE(chip && has(*chip, c.want)) << c.check.dump() << " gave " << chip.value_or("none");
  }
  // Brackets and punctuation around a ratio are dropped, and so is a leading "x=", but a minus
  // sign belongs to the number and stays.
  EXPECT_EQ(numeric_core("(3.2/3.0),"), "3.2/3.0");
  EXPECT_EQ(numeric_core("x=-1/2;"), "-1/2");
  // 10.05/10 is 0.5% over its limit and counts as near; 12/10 is 20% over and does not.
  EXPECT_TRUE(near_miss("latency 10.05/10 ms"));
  EXPECT_FALSE(near_miss("latency 12/10 ms"));
}

TEST(MovePage, FirstErrorOffsetAndAnchor) {
  const std::string log = "a\ntest it_works ... FAILED\nerror[E0308]: mismatched types\n";
  // Without names of failed tests the "error[" line at offset 27 is chosen, although the line at
  // offset 2 already says FAILED.
  EXPECT_EQ(first_error_offset(log, {}), log.find("error["));
  // A given test name takes the mark to the line that reports that test, here offset 2, ahead of
  // the compiler error.
  EXPECT_EQ(first_error_offset(log, {"it_works"}), log.find("test it_works"));
  // An empty name occurs at offset 0 of any text. It has to be skipped, or the mark would land on
  // the first line.
  EXPECT_EQ(first_error_offset(log, {""}), log.find("error["));
  // No error gives an empty optional, not 0, because 0 is a valid offset: an error on the very
  // first line.
  EXPECT_FALSE(first_error_offset("fine\n", {}));
  // Each space or bracket becomes one dash and runs are not merged, so " (" gives two. The link in
  // the checks tab and the marker in the log must build the same text, or the link leads nowhere.
  EXPECT_EQ(first_error_anchor("unit tests (linux)"), "first-error-unit-tests--linux-");
}

TEST(MovePage, ThePanelPlacesTheChangeInItsQueue) {
  Canned r;
  json move = {{"move", {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", "waiting"}, {"change", 9},
                         {"wait", {{"on", "train"}, {"position", 3}}}}}};
  r.answers["move"] = move;
  // A change may have no results yet. The error text is shown in their place and the page still
  // answers 200.
  r.failures["log"] = "no check result yet";
  r.answers["jobs"] = json::array();
  // Only changes into the same target share a queue. The row into dev has position 0 and would
  // otherwise come first; without it, positions 1, 2 and 3 give "3rd of 3" with two ahead.
  r.answers["moves"] = json::array({
      {{"repo", "a/b"}, {"from", "p"}, {"to", "main"}, {"change", 4}, {"wait", {{"position", 1}}}},
      {{"repo", "a/b"}, {"from", "q<"}, {"to", "main"}, {"change", 5}, {"wait", {{"position", 2}, {"on", "red"}}}},
      {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"change", 9}, {"wait", {{"position", 3}}}},
      {{"repo", "a/b"}, {"from", "o"}, {"to", "dev"}, {"change", 2}, {"wait", {{"position", 0}}}},
  });
  auto [status, html] = move_page(r.ctx(), json{{"repo", "a/b"}, {"from", "x"}}, false);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(has(html, "3rd of 3 into main · 2 PRs ahead of it"));
  EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/move?repo=a%2Fb&amp;from=p\"><b>#4</b> p</a>"));
  EXPECT_TRUE(has(html, "<b>#5</b> q&lt;</a>"));
  // Of the two changes ahead only #5 waits on red, so it is the one named as holding this change
  // up. #4 is merely earlier in line.
  EXPECT_TRUE(has(html, "PR #5 ahead of it failing its checks"));
  EXPECT_TRUE(has(html, "no check result yet"));
  EXPECT_TRUE(has(html, "data-refresh") || has(html, "refresh"));
  EXPECT_TRUE(r.called("jobs"));
}

TEST(MovePage, TheApprovalPanelNamesTheGuardedPathsAndRuleFilesOfTheMove) {
  // The approval's head equals the change's head. Guarded paths and rule files come in two
  // separate lists, and the panel joins them into one sentence, the guarded paths first.
  const json view = {{"repo", "a/b"}, {"from", "x"}, {"head", "h1"},
                     {"wait", {{"on", "approval"}, {"approval", {{"head", "h1"}, {"guarded", {"deploy/<prod>.tf"}},
                                                                  {"rules", {"lint/rules.yaml"}}}}}}};
  Canned viewer;
  const std::string seen = approval_panel(viewer.ctx({"read"}), view, "");
  EXPECT_TRUE(has(seen, "It changes guarded files: <code>deploy/&lt;prod&gt;.tf</code>, <code>lint/rules.yaml</code>. "
                        "A person approves this head; a new push asks again."))
      << seen;
}

TEST(MovePage, TheApprovalPanelByRoleAndItsAction) {
  // The awkward values are deliberate: a quote in the branch must not end an attribute, the
  // approval's empty head must fall back to the view's "h1", and "ann" and "@bob" must both show a
  // single "@". `since` lies 60 seconds before 1'700'000'000, hence "1m ago".
  const json view = {{"repo", "a/b"}, {"from", "x\""}, {"head", "h1"},
                     {"wait", {{"on", "approval"}, {"approval", {{"head", ""}, {"ci", {".ci/default.yaml"}},
                                                                  {"owners", {"ann", "@bob"}}, {"since", 1'699'999'940},
                                                                  {"rejected", {{"note", "<no>"}}}}}}}};
  Canned viewer;
  const std::string seen = approval_panel(viewer.ctx({"read"}), view, "");
  EXPECT_TRUE(has(seen, "Waiting on approval by a maintainer or @ann, @bob since 1m ago; rejected by a person: &lt;no&gt;."));
  EXPECT_TRUE(has(seen, "A developer or maintainer of this tenant approves it."));
  EXPECT_FALSE(has(seen, "<form"));
  // A session that cannot approve gets the explanation only, and the diff is not even fetched for
  // it.
  EXPECT_FALSE(viewer.called("approval_diff"));

  Canned dev;
  // The "--- a" and "+++ b" lines name the files. They start with the same signs as removed and
  // added lines, so they must be dropped before the rest is coloured, or they would show as
  // changes.
  dev.answers["approval_diff"] = json{{"files", {{{"path", ".ci/default.yaml"}, {"patch", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+<new>\n"}}}}};
  const std::string shown = approval_panel(dev.ctx({"operate"}), view, "");
  EXPECT_TRUE(has(shown, "<input type=hidden name=from value=\"x&quot;\"><input type=hidden name=head value=\"h1\">"));
  EXPECT_EQ(count_of_text(shown, "<form"), 2u);
  EXPECT_TRUE(has(shown, "<span class=\"d-hunk\">@@ -1 +1 @@</span><span class=\"d-del\">-old</span><span "
                         "class=\"d-add\">+&lt;new&gt;</span>"));
  EXPECT_FALSE(has(shown, "+++ b"));

  // An agent's token, even one that may operate, is never offered what it
  // would be refused.
  Canned agent;
  // The diff is available to the agent as well, so a missing form can only come from its scopes.
  agent.answers["approval_diff"] = dev.answers["approval_diff"];
  const std::string agent_sees = approval_panel(agent.ctx({"agent", "operate"}), view, "");
  EXPECT_FALSE(has(agent_sees, "<form")) << agent_sees;
  EXPECT_TRUE(has(agent_sees, "an agent's token never approves or rejects"));
}

// A posted action is answered with a redirect to the page, which names its
// outcome, so a reload never posts it twice; a refusal shows on the page.
TEST(MovePage, APostedActionRedirectsToThePageThatNamesItsOutcome) {
  const json approving = {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", "waiting"}, {"head", "h1"},
                          {"change", 7}, {"wait", {{"on", "approval"}, {"approval", {{"head", "h1"}}}}}};
  Canned act;
  act.answers["approve"] = json::object();
  act.answers["move"] = json{{"move", approving}};
  act.failures["log"] = "no check result yet";
  // `do` picks the operation and is not passed on to it; the other fields become its arguments, as
  // the recorded call below shows. The space in the branch tests the encoding of the redirect.
  const json form = {{"do", "approve"}, {"repo", "a/b"}, {"from", "x y"}, {"head", "h1"}};
  auto [status, location] = move_page(act.ctx(), form, true);
  EXPECT_EQ(status, 303);
  // On a redirect the second value is the address, not a page. It is a header value, so its "&"
  // stays plain where a link in HTML would need "&amp;".
  EXPECT_EQ(location, "/move?repo=a%2Fb&from=x%20y&done=approve#approval");
  EXPECT_EQ(act.calls.front().first, "approve");
  EXPECT_EQ(act.calls.front().second, (json{{"repo", "a/b"}, {"from", "x y"}, {"head", "h1"}}));
  // The action runs first and, once it succeeds, the redirect is sent without reading the move.
  // The page is built by the request that follows.
  EXPECT_FALSE(act.called("move"));

  // The page the redirect reads says what was done, once, in its panel.
  auto [shown, page] = move_page(act.ctx(), json{{"repo", "a/b"}, {"from", "x"}, {"done", "approve"}}, false);
  EXPECT_EQ(shown, 200);
  EXPECT_EQ(count_of_text(page, "Approved this head. It merges once its checks allow."), 1u);
  // `done` comes from the address and can hold anything. A value that is no known action gives no
  // note, rather than being echoed.
  EXPECT_FALSE(has(move_page(act.ctx(), json{{"repo", "a/b"}, {"from", "x"}, {"done", "<b>"}}, false).second, "note ok"));

  // A refused action is not redirected: the page is built in the same request, so this fixture
  // also needs an answer for `move`.
  Canned refused;
  refused.failures["reject"] = "rejections come from people, never an agent's token";
  refused.answers["move"] = json{{"move", approving}};
  refused.failures["log"] = "no check result yet";
  auto [status2, html2] = move_page(refused.ctx(), json{{"do", "reject"}, {"repo", "a/b"}, {"from", "x"}, {"note", "n"}}, true);
  EXPECT_EQ(status2, 200);
  EXPECT_TRUE(has(html2, "<p class=\"note err\" role=alert>rejections come from people, never an agent&#39;s token</p>"));
  EXPECT_EQ(refused.calls.front().second["note"], "n");
}

// The Actions panel offers what the session may do and this build answers,
// each with the scope it needs: putting a change first (and back), a red
// change's re-run and its hold as a known issue, and nothing to a reader.
TEST(MovePage, TheActionsPanelOffersWhatTheSessionMayDo) {
  json red = red_move();
  Canned dev;
  dev.answers["move"] = red;
  dev.answers["log"] = red_results();
  dev.answers["prioritize"] = json::object();
  const std::string page = move_page(dev.ctx({"operate"}), json{{"repo", "a/b"}, {"from", "x"}}, false).second;
  EXPECT_TRUE(has(page, "<button class=btn name=do value=first>Put it first</button> <span class=dim>needs the operate "
                        "scope</span>"))
      << page;
  // The form carries the change's number because `prioritize` takes the number and not the branch,
  // as the last check of this test shows.
  EXPECT_TRUE(has(page, "<input type=hidden name=change value=\"7\">"));
  EXPECT_TRUE(has(page, "value=rerun"));
  EXPECT_TRUE(has(page, "<input name=fix required"));
  EXPECT_TRUE(has(page, "value=hold>Hold it</button>"));
  EXPECT_TRUE(has(page, "A new push or a re-run checks it again."));
  dev.answers["hold_known"] = json::object();
  move_page(dev.ctx({"operate"}),
            json{{"do", "hold"}, {"repo", "a/b"}, {"from", "x"}, {"reason", "drops a hunk"}, {"fix", "#177"}}, true);
  // The form's `hold` runs the operation `hold_known`. It is the last call recorded, so nothing is
  // read after it succeeds.
  EXPECT_EQ(dev.calls.back().first, "hold_known");
  EXPECT_EQ(dev.calls.back().second,
            (json{{"repo", "a/b"}, {"from", "x"}, {"reason", "drops a hunk"}, {"fix", "#177"}}));

  Canned reader;
  reader.answers["move"] = red;
  reader.answers["log"] = red_results();
  EXPECT_FALSE(has(move_page(reader.ctx({"read"}), json{{"repo", "a/b"}, {"from", "x"}}, false).second, "id=actions"));

  // Once the change carries `prioritized`, the button offers the way back.
  red["move"]["prioritized"] = {{"by", "ann"}, {"at", 1}};
  dev.answers["move"] = red;
  EXPECT_TRUE(has(move_page(dev.ctx({"operate"}), json{{"repo", "a/b"}, {"from", "x"}}, false).second,
                  "value=automatic>Back in the automatic order</button>"));
  auto [status, location] =
      move_page(dev.ctx({"operate"}), json{{"do", "automatic"}, {"repo", "a/b"}, {"from", "x"}, {"change", "7"}}, true);
  EXPECT_EQ(status, 303);
  EXPECT_EQ(location, "/move?repo=a%2Fb&from=x&done=automatic#actions");
  // The form field "7" arrives as text and is sent as the number 7. Going back to the automatic
  // order is the same `prioritize` call with `off` set.
  EXPECT_EQ(dev.calls.back().second, (json{{"repo", "a/b"}, {"change", 7}, {"off", true}}));
}

// A change that landed and left the open changes shows its landing: when,
// as which commit, with which batch, its title in the page's title, and the
// check results of the head that landed; a branch never checked says so.
TEST(MovePage, ALandedChangeShowsItsLandingAndABranchNeverSeenSaysSo) {
  Canned r;
  // With `move` null, what the page says comes from `landed`. Its time lies 360 seconds before
  // 1'700'000'000, hence "6m ago"; the commit is cut to 7 characters; and the batch {7, 8} names
  // only #8, the other member. The failed verdict of h0 belongs to an earlier head and must not
  // appear.
  r.answers["move"] = {{"move", nullptr},
                       {"verdicts", {{{"on", "main@abc"}, {"head", "h1"}, {"green", true}, {"at", 1'699'999'000}},
                                     {{"on", "main@abc"}, {"head", "h0"}, {"green", false}, {"at", 1'699'990'000}}}},
                       {"landed", {{"at", 1'699'999'640},
                                   {"to", "main"},
                                   {"head", "h1"},
                                   {"commit", "cccccccccccc"},
                                   {"change", 7},
                                   {"title", "Fix <the> parser"},
                                   {"batch", {7, 8}}}}};
  r.answers["log"] = red_results();
  auto [status, html] = move_page(r.ctx(), json{{"repo", "a/b"}, {"from", "x"}}, false);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(has(html, "<title>#7 Fix &lt;the&gt; parser · Halvorix</title>")) << html.substr(0, 400);
  EXPECT_TRUE(has(html, "<span class=ctitle>Fix &lt;the&gt; parser</span>a/b · PR #7"));
  EXPECT_TRUE(has(html, "merged into main 6m ago."));
  EXPECT_TRUE(has(html, "merged 6m ago into main as <code>ccccccc</code>, in one batch with #8"));
  EXPECT_TRUE(has(html, "nothing: it merged."));
  EXPECT_FALSE(has(html, "no PR on this branch"));
  EXPECT_FALSE(has(html, "not open now"));
  EXPECT_FALSE(has(html, "✗ failed"));
  // The check results shown are those of the head that landed.
  for (const auto& [op, args] : r.calls) {
    if (op != "log") continue;
    // A `log` call without a head yields "" here and fails the check, so the page cannot quietly
    // fall back to the branch's latest results.
    EXPECT_EQ(args.value("head", ""), "h1") << args.dump();
  }

  Canned never;
  // Only when there is no open move, no verdict and no landing may the page say that nothing was
  // checked on the branch.
  never.answers["move"] = {{"move", nullptr}, {"verdicts", json::array()}, {"landed", nullptr}};
  never.failures["log"] = "no check result for nope yet";
  const std::string none = move_page(never.ctx(), json{{"repo", "a/b"}, {"from", "nope"}}, false).second;
  EXPECT_TRUE(has(none, "no PR is open on this branch, and Halvorix has checked none on it."));
  EXPECT_FALSE(has(none, "checked before"));
}

// The page of a change on its way refreshes until it has landed: a change
// whose checks passed waits to merge, and its page must show the merge.
TEST(MovePage, ThePageRefreshesUntilTheChangeHasLanded) {
  // The table covers states that end the wait as well as those that do not: "red" stops the
  // refresh because a person or a push must act first, and a missing or unknown change has nothing
  // to wait for.
  const struct {
    std::string state;
    bool live;
  } cases[] = {{"judging", true}, {"waiting", true}, {"green", true}, {"landing", true},
               {"landed", false}, {"red", false},    {"gone", false},  {"", false}};
  for (const auto& c : cases) {
    Canned r;
    r.answers["move"] = {{"move", {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", c.state}}}};
    r.failures["log"] = "no check result yet";
    const std::string html = move_page(r.ctx(), json{{"repo", "a/b"}, {"from", "x"}}, false).second;
    EXPECT_EQ(has(html, "data-refresh=\"10\""), c.live) << c.state;
  }
}

TEST(MovePage, HistoryKeepsItsOrderAndMarksTheFix) {
  // The verdicts come newest first and must be turned into events in order of time. h1 gives 100
  // and 200, h2 gives 250 and 300, the landing 400, and h3 an event without a time: six in all.
  // The verdict of h0 was reached on "main with #3", not on the target alone, and adds none;
  // otherwise its time of 50 would come first.
  const json answer = {{"move", {{"head", "h3"}}},
                       {"verdicts", {{{"head", "h2"}, {"green", true}, {"at", 300}, {"seen", 250}},
                                     {{"head", "h1"}, {"green", false}, {"at", 200}, {"seen", 100}},
                                     {{"head", "h0"}, {"green", true}, {"on", "main with #3"}, {"at", 50}}}},
                       {"landed", {{"to", "main"}, {"at", 400}, {"commit", "abcdef0123"}, {"head", "h3"}}}};
  const auto events = history_events(answer);
  // This one must stop the test, since the lines below index up to events[5].
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].at, 100u);
  EXPECT_TRUE(has(events[1].text, "its checks failed"));
  // h2 passed after h1 had failed, so its pass reads "fixed". The 50 seconds are its `at` of 300
  // less its `seen` of 250.
  EXPECT_TRUE(has(events[3].text, "fixed"));
  EXPECT_TRUE(has(events[3].text, "50s after it was pushed"));
  EXPECT_TRUE(has(events[4].text, "into main as <code>abcdef0</code>"));
  EXPECT_TRUE(has(events[5].text, "no results of its own yet"));  // no time: last
}

}  // namespace
}  // namespace halvorix::ui
