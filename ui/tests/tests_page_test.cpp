/*
 * Checks how the tests page turns raw check results into statements about failing tests, first
 * through its helpers and then as a whole page. The helper tests build results with verdict and
 * entry, group the failures per target or tally them per PR, and compare rows and sentences. The
 * page tests feed canned answers for the operations the page calls and look for fragments in the
 * returned HTML. The canned context also records the calls, which shows their order and whether a
 * lift was attempted at all.
 */
#include "ui/changes/tests_page.hpp"

#include <gtest/gtest.h>

#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using namespace page_fixture;

// The repo is fixed, so a test that needs another one overwrites it afterwards. The culprit key is
// added only when given, which keeps "not known" apart from an empty text.
json verdict(uint64_t at, std::string to, json failing, std::string from = "fix", std::string culprit = "") {
  json v{{"repo", "acme/app"}, {"to", std::move(to)}, {"from", std::move(from)}, {"at", at}, {"failing", failing}};
  if (!culprit.empty()) v["culprit"] = culprit;
  return v;
}

// "target" lists the tests failing on the target branch and "own" those failing on the PR itself.
// An empty target list on a red entry means that the log named no test.
json entry(std::string check, json target, std::string result = "red", json own = json::array()) {
  return json{{"check", std::move(check)}, {"target", std::move(target)}, {"result", std::move(result)}, {"own", own}};
}

TEST(TestsFailingOnTargets, RunsSinceCulpritsAndSentences) {
  // Into main, newest first: a and b fail in the newest three of five; the
  // older of the run names who broke it; "lint" is red with no test named.
  std::vector<json> list{
      verdict(500, "main", json::array({entry("unit", {"a", "b"}), entry("lint", json::array(), "standing")})),
      verdict(400, "main", json::array({entry("unit", {"a", "b"})}), "x", "other broke at 1"),
      verdict(300, "main", json::array({entry("unit", {"a"}), entry("unit", {"b"})}), "y", "unit broke at c0ffee fix"),
      verdict(200, "main", json::array()),
      verdict(100, "main", json::array({entry("unit", {"a"})})),
  };
  // A second repo with the same branch name is its own target; its only
  // result fails, so "since" is a lower bound.
  json other = verdict(450, "main", json::array({entry("e2e", {"<script>"}), entry("e2e", json::array())}));
  other["repo"] = "acme/web";
  // Inserted second because its time, 450, lies between 500 and 400, so the list stays newest
  // first.
  list.insert(list.begin() + 1, other);

  const auto rows = failing_now_rows(list);
  // Three rows for acme/app, namely a, b and lint, and one for acme/web. The second e2e entry
  // names no test and adds no row, since a named test already stands for that check.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].test, "a");
  // Going back from 500, a also fails at 400 and 300, and the clean result at 200 ends the run.
  // The failure at 100 belongs to an earlier run, and because a passing result was seen the start
  // is exact.
  EXPECT_EQ(rows[0].since, 300u);
  EXPECT_FALSE(rows[0].since_is_lower_bound);
  // The text comes from the result at 300, where the run began, and only the part after "broke at"
  // is kept. The culprit given at 400 speaks of another check and is passed over.
  EXPECT_EQ(*rows[0].broken_by, "c0ffee fix");
  EXPECT_EQ(*rows[1].test, "b");
  EXPECT_FALSE(rows[2].test.has_value());
  EXPECT_EQ(rows[2].check, "lint");
  EXPECT_EQ(rows[2].since, 500u);  // only the newest names lint
  EXPECT_FALSE(rows[2].broken_by.has_value());
  EXPECT_EQ(rows[3].repo, "acme/web");
  EXPECT_TRUE(rows[3].since_is_lower_bound);

  const auto groups = target_groups(rows);
  ASSERT_EQ(groups.size(), 2u);
  // The lint failure has no test name but still counts, so the sentence says three and lists two.
  EXPECT_EQ(target_sentence(groups[0], rows), "<b>main</b> fails 3 tests now: <code>a</code>, <code>b</code>");
  EXPECT_EQ(target_sentence(groups[1], rows), "<b>main</b> fails 1 test now: <code>&lt;script&gt;</code>");

  // Red with no names at all; five names are counted, not listed.
  const auto lint = failing_now_rows({verdict(9, "dev", json::array({entry("lint", json::array(), "blocked by target")}))});
  EXPECT_EQ(target_sentence(target_groups(lint)[0], lint), "<b>dev</b> is red on <code>lint</code> (its log names no test)");
  const auto five = failing_now_rows({verdict(9, "dev", json::array({entry("u", {"1", "2", "3", "4", "5"})}))});
  EXPECT_EQ(target_sentence(target_groups(five)[0], five), "<b>dev</b> fails 5 tests now");
}

TEST(TestsFailingOnTargets, NewestFirstKeepsTiesAndPutsMissingTimesLast) {
  // A missing time and a negative one rank equally last, so 1 stays ahead of 3 as in the input,
  // just as 2 stays ahead of 4 at time 5.
  json answer = json::array({{{"k", 1}}, {{"k", 2}, {"at", 5}}, {{"k", 3}, {"at", -1}}, {{"k", 4}, {"at", 5}}});
  std::vector<int> keys;
  for (const auto& v : verdicts_newest_first(answer)) keys.push_back(v["k"].get<int>());
  EXPECT_EQ(keys, (std::vector<int>{2, 4, 1, 3}));
  // An answer that is not an array yields no results instead of an error.
  EXPECT_TRUE(verdicts_newest_first(json::object()).empty());
}

TEST(TestsFailedOnPrs, TallyOrderAndLinks) {
  // Two checks, "unit" and "it", name the same tests, so a tally per check would count each
  // failure twice.
  auto own = [](json names) { return json::array({entry("unit", json::array(), "red", names), entry("it", json::array(), "red", names)}); };
  std::vector<json> list{verdict(90, "main", own({"t1", "t2"}), "p1"), verdict(80, "main", own({"t1"}), "p1"),
                         verdict(70, "main", own({"t1", "t3"}), "p2"), verdict(60, "main", own({"t0"}), "p1")};
  const auto tests = pr_failed_tests(list);
  ASSERT_EQ(tests.size(), 4u);
  EXPECT_EQ(tests[0].name, "t1");
  // Three results name t1, at 90, 80 and 70, from two PRs.
  EXPECT_EQ(tests[0].count, 3u);  // named by two checks of a result, counted once
  ASSERT_EQ(tests[0].prs.size(), 2u);
  EXPECT_EQ(tests[0].prs[0].second, "p1");
  // Equal counts: the newer first, then names in byte order.
  EXPECT_EQ(tests[1].name, "t2");
  EXPECT_EQ(tests[2].name, "t3");
  EXPECT_EQ(tests[3].name, "t0");

  const json moves = json::array({{{"repo", "acme/app"}, {"from", "p1"}, {"change", 42}}});
  EXPECT_TRUE(has(pr_link(moves, "acme/app", "p1"), ">#42</a>"));
  // No move matches this branch, so the link shows the escaped branch name in place of a change
  // number.
  EXPECT_TRUE(has(pr_link(moves, "acme/app", "p<2>"), ">p&lt;2&gt;</a>"));
  EXPECT_TRUE(has(pr_link(nullptr, "acme/app", "p1"), "<a href=\""));

  // Seven PRs are more than a row lists: five are shown and the other two are summed up as "and 2
  // more".
  PrFailedTest wide{"w", {}, 7, 0};
  for (int i = 0; i < 7; ++i) wide.prs.emplace_back("acme/app", "b" + std::to_string(i));
  Canned c;
  EXPECT_TRUE(has(pr_failed_table({wide}, 1, nullptr, c.ctx()), "<span class=dim>and 2 more</span>"));
  EXPECT_TRUE(has(pr_failed_table({}, 1, nullptr, c.ctx()), "No test failed on a PR in the last 1 check result."));
}

TEST(TestsPage, FramesEachKnowledgeAndFailure) {
  struct Case {
    const char* name;
    json verdicts;
    bool verdicts_fail;
    std::vector<std::string> want;
  };
  // The cases keep "unknown" apart from "none". A result without the "failing" key cannot say that
  // a target is green, so the page answers "Not known", and the number on the tab is "?" until at
  // least one result names its failures. The "<" after "check result" catches a wrong plural.
  const std::vector<Case> cases{
      {"none", json::array(), false,
       {"No check results yet, so no test is known to fail.", "<span class=dim>No results yet</span>",
        "Failing on a target now <span class=dim>?</span>", "<p class=empty>No check results yet.</p>",
        "in the last 0 check results"}},
      {"not named", json::array({{{"repo", "acme/app"}, {"at", 1}}}), false,
       {"does not name the failing tests", "<span class=dim>Not known</span>", "Not known: this Halvorix",
        "in the last 1 check result<"}},
      {"green", json::array({verdict(5, "main", json::array())}), false,
       {"No target fails a test now, by the newest check results into each.",
        "by the newest check results into each target", "Failing on a target now <span class=dim>0</span>",
        "No target fails a test now, by the newest of the last 1 check result."}},
      {"two red", json::array({verdict(5, "main", json::array({entry("u", {"a"})})), verdict(4, "rel", json::array({entry("u", {"b"})}))}),
       false,
       {"<b>main</b> fails 1 test now: <code>a</code>; <b>rel</b> fails 1 test now: <code>b</code>. A PR into a red "
        "target waits until the target is fixed.",
        "on 2 targets", "Tests each target fails now"}},
      {"failed", nullptr, true,
       {"The check results could not be read: disk &lt;gone&gt;.", "<p class=err>disk &lt;gone&gt;</p>",
        "Failed on PRs <span class=dim>?</span>"}},
  };
  for (const auto& k : cases) {
    Canned c;
    if (k.verdicts_fail) c.failures["verdicts"] = "disk <gone>";
    else c.answers["verdicts"] = k.verdicts;
    c.answers["flakes"] = json::array();
    c.answers["moves"] = json::array();
    // An unknown tab name falls back to the first tab, whose link is plain "/tests" without a
    // query.
    const std::string html = tests_page(c.ctx(), json{{"tab", "other"}}, false);
    for (const auto& w : k.want) EXPECT_TRUE(has(html, w)) << k.name << ": " << w << "\n" << html;
    EXPECT_TRUE(has(html, "<a class=\"car front\" href=\"/tests\" aria-current=page>")) << k.name;
    EXPECT_TRUE(has(html, "<a href=\"/tests\" aria-current=page>Tests</a>")) << k.name;
    ASSERT_GE(c.calls.size(), 3u);
    // The order is fixed, and it holds in the failed case too: an error on the verdicts does not
    // keep the page from asking for flakes and moves.
    EXPECT_EQ(c.calls[0], (std::pair<std::string, json>{"verdicts", json{{"limit", 200}}}));
    EXPECT_EQ(c.calls[1].first, "flakes");
    EXPECT_EQ(c.calls[2].first, "moves");
  }
}

TEST(TestsPage, FlakyTabAndLiftByMaintainerOnly) {
  // Each scenario gets a fresh copy, because the context collects calls and the scenarios add
  // their own failures.
  auto canned = [] {
    Canned c;
    // Ties a head to a PR number in two steps: the flake's last head matches this result, whose
    // repo and branch then match the move with change 7.
    c.answers["verdicts"] = json::array({{{"head", "0123456789abcdef"}, {"repo", "acme/app"}, {"from", "pr7"}}});
    c.answers["moves"] = json::array({{{"repo", "acme/app"}, {"from", "pr7"}, {"change", 7}}});
    // A test is listed when it has flaked or is quarantined. "steady" is neither and is hidden,
    // while "a&b" shows with no flakes because of its quarantine, which makes three. "short" lacks
    // several fields and must still be drawn.
    c.answers["flakes"] = json::array({
        {{"test", "steady"}, {"failures", 3}, {"flakes", 0}, {"quarantined", false}},
        {{"test", "a&b"}, {"failures", 2}, {"flakes", 0}, {"quarantined", true}, {"last", {{"head", "0123456789abcdef"}, {"at", 1}}}},
        {{"test", "wob"}, {"failures", 4}, {"flakes", 3}, {"quarantined", false}, {"last", {{"head", "fedcba9876543210"}}}},
        {{"test", "short"}, {"flakes", 1}, {"last", {{"head", "abc1234"}}}},
    });
    c.answers["unquarantine"] = json{{"lifted", true}};
    return c;
  };
  Canned dev = canned();
  const std::string seen = tests_page(dev.ctx({"operate"}), json{{"tab", "flaky"}}, false);
  EXPECT_FALSE(has(seen, "steady"));
  EXPECT_EQ(count_of_text(seen, "<code>a&amp;b</code>"), 1u);
  EXPECT_TRUE(has(seen, "Flaky <span class=dim>3</span>"));
  EXPECT_TRUE(has(seen, ">#7</a>"));
  // No result has this head, so the PR stays unknown. The head is cut to ten characters, and the
  // shorter one below is shown whole.
  EXPECT_TRUE(has(seen, "PR not known (at <code>fedcba9876</code>)"));
  EXPECT_TRUE(has(seen, "PR not known (at <code>abc1234</code>)"));
  EXPECT_TRUE(has(seen, "Runs that passed are not counted per test"));
  EXPECT_FALSE(has(seen, "value=lift"));

  // Hiding the button is not enough, as a form can be posted without it, so the scope is checked
  // again on the post. Even "admin" does not imply "manage" here.
  for (auto scopes : {std::vector<std::string>{"operate"}, std::vector<std::string>{"admin"}}) {
    Canned c = canned();
    const std::string html = tests_page(c.ctx(scopes), json{{"do", "lift"}, {"test", "a&b"}}, true);
    EXPECT_TRUE(has(html, "<p class=err>A quarantine is lifted by a Maintainer.</p>")) << scopes[0];
    EXPECT_FALSE(c.called("unquarantine"));
  }
  Canned other = canned();
  tests_page(other.ctx({"manage"}), json{{"do", "other"}, {"test", "a&b"}}, true);
  EXPECT_FALSE(other.called("unquarantine"));

  Canned m = canned();
  const std::string lifted = tests_page(m.ctx({"manage"}), json{{"tab", "flaky"}, {"do", "lift"}, {"test", "a&b"}}, true);
  ASSERT_FALSE(m.calls.empty());
  // The lift is the first call, ahead of the reads, so the page drawn afterwards reflects it.
  EXPECT_EQ(m.calls[0], (std::pair<std::string, json>{"unquarantine", json{{"test", "a&b"}}}));
  EXPECT_TRUE(has(lifted, "<p class=ok>a&amp;b is no longer quarantined.</p>"));
  // The canned flakes still report the quarantine, so the button appears again; a caller with
  // "manage" is the one who sees it.
  EXPECT_TRUE(has(lifted, "<input type=hidden name=test value=\"a&amp;b\"><button class=btn name=do value=lift>"));

  Canned bad = canned();
  bad.failures["unquarantine"] = "no <such> test";
  bad.failures["flakes"] = "ledger unreadable";
  const std::string failed = tests_page(bad.ctx({"manage"}), json{{"tab", "flaky"}, {"do", "lift"}, {"test", "x"}}, true);
  // The two errors are independent: the refused lift keeps its line even though the list below it
  // could not be read either, and the count turns into "?".
  EXPECT_TRUE(has(failed, "no &lt;such&gt; test"));
  EXPECT_TRUE(has(failed, "<p class=err>ledger unreadable</p>"));
  EXPECT_TRUE(has(failed, "Flaky <span class=dim>?</span>"));
}

}  // namespace
}  // namespace halvorix::ui
