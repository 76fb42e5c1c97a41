// Claimed work and the work list filters: which issue claims and questions
// are a caller's, which agents count as live claimers or attached, the
// filters the work listings apply, and the brief an agent gets with an
// issue it claimed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/work/claimed_work.hpp"
#include "daemon/service/work/issue_items.hpp"
#include "daemon/service/work/work_filters.hpp"

namespace halvorix::daemon::claimed_work_test {

using nlohmann::json;

core::IssueWork issue(uint64_t number, std::optional<std::string> by, std::optional<uint64_t> at,
                      std::string repo = "acme/app") {
  core::IssueWork w;
  w.repo = std::move(repo);
  w.number = number;
  w.title = "it breaks";
  w.url = "https://forge.example/i/" + std::to_string(number);
  w.claimed_by = std::move(by);
  w.claimed_at = at;
  return w;
}

std::vector<uint64_t> numbers(const std::vector<json>& items) {
  std::vector<uint64_t> out;
  for (const json& e : items) out.push_back(e["issue"].get<uint64_t>());
  return out;
}

TEST(ClaimedWork, IssueItemsOfTheCaller) {
  const uint64_t now = 100'000, lease = 7200;
  core::IssueWork long_lease = issue(1, "bot", now - 10'000);
  long_lease.lease = 10'000;
  core::IssueWork short_lease = issue(2, "bot", now - 7300);
  short_lease.lease = 5000;  // below the claim lease less 600: the claim lease rules
  core::IssueWork resolved = issue(4, "bot", now - 90'000);
  resolved.change = 31;
  resolved.from = "fix-4";
  const std::vector<core::IssueWork> all = {long_lease,
                                            short_lease,
                                            issue(3, "bot", now - 90'000),  // seen a minute ago
                                            resolved,
                                            issue(5, "bot", now + 50),  // a claim time ahead counts as now
                                            issue(6, "other", now),
                                            issue(7, std::nullopt, std::nullopt),
                                            issue(8, "bot", now, "acme/web"),
                                            issue(9, "bot", now - 7200)};  // at the lease: kept
  const std::map<std::string, uint64_t> seen = {{"bot", now - 90'000}, {"helper", now - 60}};
  auto seen_helper = seen;
  EXPECT_EQ(numbers(issue_items_for(all, {"bot"}, std::string("acme/app"), now, lease, seen)),
            (std::vector<uint64_t>{1, 4, 5, 9}));
  EXPECT_EQ(numbers(issue_items_for(all, {"bot"}, std::nullopt, now, lease, seen)),
            (std::vector<uint64_t>{1, 4, 5, 8, 9}));
  EXPECT_TRUE(issue_items_for(all, {}, std::nullopt, now, lease, seen).empty());
  // A claimer seen a minute ago keeps a claim made long ago.
  std::vector<core::IssueWork> helped = {issue(3, "helper", now - 90'000)};
  EXPECT_EQ(numbers(issue_items_for(helped, {"helper"}, std::nullopt, now, lease, seen)), (std::vector<uint64_t>{3}));
  // The long lease holds until its age passes 10,600 s.
  long_lease.claimed_at = now - 10'601;
  EXPECT_TRUE(issue_items_for({long_lease}, {"bot"}, std::nullopt, now, lease, {}).empty());

  const auto items = issue_items_for({resolved, issue(5, "bot", now)}, {"bot"}, std::nullopt, now, lease, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], json::parse(R"({"repo":"acme/app","issue":4,"title":"it breaks",
      "url":"https://forge.example/i/4","change":31,"from":"fix-4",
      "state":"#31 resolves it: waiting for it to merge",
      "line":"acme/app #4 it breaks: #31 resolves it: waiting for it to merge"})"));
  EXPECT_EQ(items[1]["state"], "yours to resolve: open a change request and report it");
  EXPECT_EQ(items[1]["change"], nullptr);
  EXPECT_EQ(items[1]["from"], nullptr);
}

Question question(std::string id, std::string from, std::string asked_by, std::optional<uint64_t> issue_number = {}) {
  Question q;
  q.id = std::move(id);
  q.repo = "acme/app";
  q.from = std::move(from);
  q.asked_by = std::move(asked_by);
  q.question = "may I?";
  q.issue = issue_number;
  return q;
}

TEST(ClaimedWork, OpenQuestionsOfTheCaller) {
  MoveView mine;
  mine.repo = "acme/app";
  mine.from = "mine";
  MoveView theirs = mine;
  theirs.from = "theirs";
  Question ruled = question("q5", "mine", "bot");
  ruled.ruling = "yes";
  Question closed = question("q6", "mine", "bot");
  closed.closed = 9;
  const std::vector<Question> all = {question("q1", "mine", "someone"), question("q2", "theirs", "bot"),
                                     question("q3", "", "bot", 12),     question("q4", "", "other", 12),
                                     ruled,                             closed,
                                     question("q7", "gone", "x"),       question("q8", "lost", "x")};
  const QuestionOwners owners{[](const MoveView& m) { return m.from == "mine"; },
                              [](const std::string&, const std::string& from) -> Result<std::optional<std::string>> {
                                if (from == "gone") return std::optional<std::string>("bot");
                                return fail("no author record");
                              }};
  std::vector<std::string> ids;
  for (const json& q : open_questions_for(all, std::nullopt, {"bot"}, {mine, theirs}, owners))
    ids.push_back(q["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q3", "q7"}));
  EXPECT_TRUE(open_questions_for(all, std::string("acme/web"), {"bot"}, {mine, theirs}, owners).empty());
  const auto shown = open_questions_for({question("q1", "mine", "someone")}, std::nullopt, {"bot"}, {mine}, owners);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], json::parse(R"({"id":"q1","repo":"acme/app","from":"mine","asked_by":"someone",
      "question":"may I?","at":0,"ruling":null,"ruled_by":null})"));
}

core::AgentSeen agent(std::string who, std::string last_op, uint64_t last, uint64_t last_claim) {
  core::AgentSeen a;
  a.who = std::move(who);
  a.last_op = std::move(last_op);
  a.last = last;
  a.last_claim = last_claim;
  return a;
}

TEST(ClaimedWork, LiveClaimersAndAttachedAgents) {
  const uint64_t now = 50'000, lease = 7200;
  const std::vector<core::AgentSeen> agents = {
      agent("never", "claim", now, 0),          agent("claimed", "watch", now, now - 7200),
      agent("late", "claim", now - 7201, now - 7201), agent("reporter", "report", now - 10, now - 9000),
      agent("ahead", "claim", now + 30, now + 30),    agent("watcher", "watch", now, 0)};
  EXPECT_EQ(live_claimer_names(agents, now, lease), (std::vector<std::string>{"claimed", "ahead"}));
  EXPECT_EQ(attached_agent_names(agents, now, lease), (std::vector<std::string>{"never", "reporter", "ahead"}));
}

TEST(WorkFilters, OptionsNarrowByTheirOwnField) {
  const std::vector<json> entries = {{{"repo", "acme/app"}, {"claimable", true}},
                                     {{"repo", "Acme/App"}, {"claimable", false}},
                                     {{"repo", 7}, {"claimable", "yes"}},
                                     {{"claimable", false}}};
  const auto repos_of = [](const std::vector<json>& kept) {
    std::vector<std::string> out;
    for (const json& e : kept) out.push_back(e.contains("repo") ? e["repo"].dump() : "-");
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(repos_of(keep_claimable(entries, std::nullopt)), (S{"\"acme/app\"", "\"Acme/App\"", "7", "-"}));
  EXPECT_EQ(repos_of(keep_claimable(entries, true)), (S{"\"acme/app\""}));
  EXPECT_EQ(repos_of(keep_claimable(entries, false)), (S{"\"Acme/App\"", "-"}));
  EXPECT_EQ(repos_of(keep_repo_entries(entries, std::string("acme/app"))), (S{"\"acme/app\""}));
  EXPECT_EQ(repos_of(keep_repo_entries(entries, std::nullopt)).size(), 4u);
  size_t at = 0;
  const json* first = next_claimable(entries, at, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["repo"], "Acme/App");
  const json* second = next_claimable(entries, at, false);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->contains("repo"));
  EXPECT_EQ(next_claimable(entries, at, false), nullptr);

  const json full = {{"repo", "acme/app"}, {"diff", "x"}, {"items", json::array()}};
  EXPECT_EQ(brief_entries({full}, false), std::vector<json>{full});

  Work fix, rebase, other;
  fix.repo = rebase.repo = "acme/app";
  other.repo = "acme/web";
  fix.from = "a";
  rebase.from = "b";
  other.from = "a";
  rebase.kind = core::WorkKind::rebase;
  const std::vector<Work> work = {fix, rebase, other};
  EXPECT_EQ(filter_open_work(work, std::nullopt, std::nullopt).size(), 3u);
  EXPECT_EQ(filter_open_work(work, std::string("acme/app"), core::WorkKind::rebase), std::vector<Work>{rebase});
  EXPECT_TRUE(filter_open_work(work, std::string("ACME/app"), std::nullopt).empty());
  Work later = fix;
  later.head = "h2";
  const auto keyed = work_by_branch({fix, other, later});
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[2].first, (std::pair<std::string, std::string>{"acme/app", "a"}));
  EXPECT_EQ(keyed[2].second.head, "h2");

  EXPECT_TRUE(verdicts_of_branch({}, "a").empty());
  core::MoveVerdict va, vb;
  va.from = "a";
  vb.from = "b";
  EXPECT_EQ(verdicts_of_branch({va, vb, va}, "a"), (std::vector<core::MoveVerdict>{va, va}));
  Repo app, web;
  app.repo = "acme/app";
  web.repo = "acme/web";
  EXPECT_EQ(repos_matching({app, web}, std::string("acme/web")), std::vector<Repo>{web});
  EXPECT_EQ(repos_matching({app, web}, std::nullopt).size(), 2u);
  const std::vector<core::IssueWork> issues = {issue(1, {}, {}), issue(2, {}, {}, "acme/web")};
  EXPECT_EQ(issue_work_in(issues, std::nullopt).size(), 2u);
  EXPECT_EQ(issue_work_of(issues, web).at(0).number, 2u);
}

TEST(IssueWorkAnswer, TheAgentsBrief) {
  core::IssueWork w = issue(7, "bot", 5);
  w.body = "it fails\n\n";
  const core::IssueWork bare = w;
  const json plain = issue_work_answer(bare, {});
  EXPECT_EQ(plain["text"],
            "acme/app #7 it breaks\nhttps://forge.example/i/7\nLabels: none\nWaits on: none; blocks: none\n\n"
            "## The issue\n```\nit fails\n```\n"
            "\n## When it is done\nOpen a change request that resolves it, then `report {repo: acme/app, issue: 7, "
            "change, summary}`: the item stays yours until the change merges, and the issue is closed then. Its reds "
            "and conflicts come back to you through `my_work`. A decision only the owner can make: `ask {repo: "
            "acme/app, issue: 7, question}`. Giving it up: `report` with no change.\n");
  EXPECT_EQ(plain["kind"], "issue");
  EXPECT_EQ(plain["issue"], 7);
  EXPECT_EQ(plain["claimed_by"], "bot");  // the record's own fields
  EXPECT_EQ(plain["blocked_by"], json::array());
  EXPECT_EQ(plain["comments"], json::array());

  w.labels = {"bug", "ui"};
  w.body = "run ````x```` here";
  w.blocked_by = {{"acme/app", 12}, {"other/repo", 3}};
  w.blocking = {{"acme/app", 2}};
  w.attempts = {core::Attempt{2, "issue", std::nullopt, "fixed the parser\r\nand more", std::nullopt},
                core::Attempt{3, "issue", std::nullopt, "", std::nullopt}};
  const json full = issue_work_answer(w, {forge::IssueComment{"alice", "on ``Tuesdays``", 1700000000}});
  EXPECT_EQ(full["blocked_by"], json::array({"#12", "other/repo#3"}));
  EXPECT_EQ(full["blocking"], json::array({"#2"}));
  EXPECT_EQ(full["comments"], json::parse(R"([{"author":"alice","body":"on ``Tuesdays``","at":1700000000}])"));
  const std::string text = full["text"];
  EXPECT_NE(text.find("Labels: bug, ui\nWaits on: #12, other/repo#3; blocks: #2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## The issue\n`````\nrun ````x```` here\n`````\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n## Comments\nalice (2023-11-14):\n```\non ``Tuesdays``\n```\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n## Earlier attempts\n2. fixed the parser\n3. \n\n## When it is done\n"), std::string::npos)
      << text;
}

}  // namespace halvorix::daemon::claimed_work_test
