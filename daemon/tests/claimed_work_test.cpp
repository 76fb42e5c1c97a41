// Claimed work and the work list filters: which issue claims and questions
// are a caller's, which agents count as live claimers or attached, the
// filters the work listings apply, and the brief an agent gets with an
// issue it claimed.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/upkeep/store_walk.hpp"
#include "daemon/service/work/claim_checks.hpp"
#include "daemon/service/work/claim_lease.hpp"
#include "daemon/service/work/claimed_work.hpp"
#include "daemon/service/work/issue_items.hpp"
#include "daemon/service/work/issue_life.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_filters.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "daemon/tokens.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon::claimed_work_test {

using nlohmann::json;

// Builds the record the later tests start from. The title and the url made from the number come
// back word for word in the expected answers and briefs, so changing them here breaks those texts.
// Lease, change, branch, labels and attempts keep their defaults, and a test sets them where it
// needs them.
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

// Keeps the order of the entries, so the comparisons below check the order of the answer as well
// as its members.
std::vector<uint64_t> numbers(const std::vector<json>& items) {
  std::vector<uint64_t> out;
  for (const json& e : items) out.push_back(e["issue"].get<uint64_t>());
  return out;
}

// A claim stays on the caller's list while it is young enough, while its claimer was seen lately,
// or once a change is on record for it. The ages below sit on both sides of those limits, with now
// at 100,000 and a claim lease of 7,200 s.
TEST(ClaimedWork, IssueItemsOfTheCaller) {
  const uint64_t now = 100'000, lease = 7200;
  // Claimed 10,000 s ago, past the 7,200 s claim lease, but its own lease of 10,000 s plus 600 s
  // gives 10,600 s, so it is kept.
  core::IssueWork long_lease = issue(1, "bot", now - 10'000);
  long_lease.lease = 10'000;
  // Its own lease gives 5,000 + 600 = 5,600 s, less than 7,200 s, so 7,200 s is the limit. At an
  // age of 7,300 s the claim is dropped.
  core::IssueWork short_lease = issue(2, "bot", now - 7300);
  short_lease.lease = 5000;  // below the claim lease less 600: the claim lease rules
  // As old as issue 3, which drops out of the list. This one stays because a change and its branch
  // are on record: the item then waits for a merge and its age no longer counts.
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
  // The bot was last seen as long ago as its oldest claims were made, so being seen rescues none
  // of them here. Issue 3 is therefore left out of both answers below.
  const std::map<std::string, uint64_t> seen = {{"bot", now - 90'000}, {"helper", now - 60}};
  auto seen_helper = seen;
  // Left out are 2 and 3 as too old, 6 as another's, 7 as unclaimed and 8 as in another repo.
  // Issue 9 is exactly 7,200 s old and stays, so the limit itself still belongs to the lease.
  EXPECT_EQ(numbers(issue_items_for(all, {"bot"}, std::string("acme/app"), now, lease, seen)),
            (std::vector<uint64_t>{1, 4, 5, 9}));
  // Without a repo to narrow by, issue 8 of acme/web joins the same list.
  EXPECT_EQ(numbers(issue_items_for(all, {"bot"}, std::nullopt, now, lease, seen)),
            (std::vector<uint64_t>{1, 4, 5, 8, 9}));
  // A caller with no names owns nothing; an empty name list doesn't mean everyone.
  EXPECT_TRUE(issue_items_for(all, {}, std::nullopt, now, lease, seen).empty());
  // A claimer seen a minute ago keeps a claim made long ago.
  std::vector<core::IssueWork> helped = {issue(3, "helper", now - 90'000)};
  // The claim is 90,000 s old, but the helper was seen 60 s ago, and the later of the two times
  // decides.
  EXPECT_EQ(numbers(issue_items_for(helped, {"helper"}, std::nullopt, now, lease, seen)), (std::vector<uint64_t>{3}));
  // The long lease holds until its age passes 10,600 s.
  long_lease.claimed_at = now - 10'601;
  // One second over 10,600 s drops it. The map of seen agents is empty, so nothing but the claim
  // time can speak for the claim.
  EXPECT_TRUE(issue_items_for({long_lease}, {"bot"}, std::nullopt, now, lease, {}).empty());

  // One claim with a change and one without, to show the two wordings of the state.
  const auto items = issue_items_for({resolved, issue(5, "bot", now)}, {"bot"}, std::nullopt, now, lease, {});
  ASSERT_EQ(items.size(), 2u);
  // The whole entry is compared, so a field added to the answer fails here. The line is made of
  // repo, number, title and state.
  EXPECT_EQ(items[0], json::parse(R"({"repo":"acme/app","issue":4,"title":"it breaks",
      "url":"https://forge.example/i/4","change":31,"from":"fix-4",
      "state":"#31 resolves it: waiting for it to merge",
      "line":"acme/app #4 it breaks: #31 resolves it: waiting for it to merge"})"));
  EXPECT_EQ(items[1]["state"], "yours to resolve: open a change request and report it");
  // The entry is const, so reading a key can't add it: change and from have to be there as null
  // rather than be left out.
  EXPECT_EQ(items[1]["change"], nullptr);
  EXPECT_EQ(items[1]["from"], nullptr);
}

// An open question: ruling and closed stay unset, and the time stays 0, which the expected entry
// below shows. Without an issue number it hangs on the branch alone.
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

// Whose a question is depends on what it hangs on. With a move for its branch the move's owner
// decides, without one the author look-up does, and with no branch at all the asker does.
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
  // Asking isn't owning: q2 was asked by the bot but sits on a move that isn't the bot's, so it is
  // left out. q3 has no branch and counts for its asker, while q4 was asked by another. q5 has a
  // ruling and q6 is closed, so neither is open.
  const std::vector<Question> all = {question("q1", "mine", "someone"), question("q2", "theirs", "bot"),
                                     question("q3", "", "bot", 12),     question("q4", "", "other", 12),
                                     ruled,                             closed,
                                     question("q7", "gone", "x"),       question("q8", "lost", "x")};
  // The first function judges a move, the second looks up the author of a branch that has no move.
  // The look-up answers for "gone" and fails for any other branch, so q7 comes out as the bot's.
  // For q8 the error costs just that question, not the whole answer.
  const QuestionOwners owners{[](const MoveView& m) { return m.from == "mine"; },
                              [](const std::string&, const std::string& from) -> Result<std::optional<std::string>> {
                                if (from == "gone") return std::optional<std::string>("bot");
                                return fail("no author record");
                              }};
  std::vector<std::string> ids;
  for (const json& q : open_questions_for(all, std::nullopt, {"bot"}, {mine, theirs}, owners))
    ids.push_back(q["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q3", "q7"}));
  // The repo filter comes on top of ownership: the bot's questions are in acme/app, so asking for
  // acme/web gives none.
  EXPECT_TRUE(open_questions_for(all, std::string("acme/web"), {"bot"}, {mine, theirs}, owners).empty());
  const auto shown = open_questions_for({question("q1", "mine", "someone")}, std::nullopt, {"bot"}, {mine}, owners);
  ASSERT_EQ(shown.size(), 1u);
  // A missing ruling is written as null, but the unset issue number has no key at all in the
  // entry.
  EXPECT_EQ(shown[0], json::parse(R"({"id":"q1","repo":"acme/app","from":"mine","asked_by":"someone",
      "question":"may I?","at":0,"ruling":null,"ruled_by":null})"));
}

// The last call and the last claim are separate times, and the two lists below judge by different
// ones. A last claim of 0 stands for an agent that has not claimed.
core::AgentSeen agent(std::string who, std::string last_op, uint64_t last, uint64_t last_claim) {
  core::AgentSeen a;
  a.who = std::move(who);
  a.last_op = std::move(last_op);
  a.last = last;
  a.last_claim = last_claim;
  return a;
}

// Being a live claimer goes by the last claim, being attached by the last call and its kind.
// "claimed" shows the difference: its claim is exactly 7,200 s old and still live, but its latest
// call was a watch, which doesn't make it attached.
TEST(ClaimedWork, LiveClaimersAndAttachedAgents) {
  const uint64_t now = 50'000, lease = 7200;
  const std::vector<core::AgentSeen> agents = {
      agent("never", "claim", now, 0),          agent("claimed", "watch", now, now - 7200),
      agent("late", "claim", now - 7201, now - 7201), agent("reporter", "report", now - 10, now - 9000),
      agent("ahead", "claim", now + 30, now + 30),    agent("watcher", "watch", now, 0)};
  // "late" misses by one second (7,201), "reporter" claimed 9,000 s ago, and "never" and "watcher"
  // have no claim. The claim time 30 s ahead of now counts as fresh instead of wrapping round to a
  // huge age.
  EXPECT_EQ(live_claimer_names(agents, now, lease), (std::vector<std::string>{"claimed", "ahead"}));
  // "reporter" is in because it reported 10 s ago, however old its claim. "late" last called 7,201
  // s ago and drops out, and "watcher" has made no call but a watch.
  EXPECT_EQ(attached_agent_names(agents, now, lease), (std::vector<std::string>{"never", "reporter", "ahead"}));
}

TEST(WorkFilters, OptionsNarrowByTheirOwnField) {
  // The third entry has the wrong type in both fields and the fourth has no repo. The filters must
  // pass over such entries without throwing.
  const std::vector<json> entries = {{{"repo", "acme/app"}, {"claimable", true}},
                                     {{"repo", "Acme/App"}, {"claimable", false}},
                                     {{"repo", 7}, {"claimable", "yes"}},
                                     {{"claimable", false}}};
  // The repo is dumped as JSON, quotes included, so the number 7 can't be taken for a string; a
  // dash marks an entry without a repo.
  const auto repos_of = [](const std::vector<json>& kept) {
    std::vector<std::string> out;
    for (const json& e : kept) out.push_back(e.contains("repo") ? e["repo"].dump() : "-");
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(repos_of(keep_claimable(entries, std::nullopt)), (S{"\"acme/app\"", "\"Acme/App\"", "7", "-"}));
  // The string "yes" matches neither true here nor false in the next check: the value has to be a
  // real boolean.
  EXPECT_EQ(repos_of(keep_claimable(entries, true)), (S{"\"acme/app\""}));
  EXPECT_EQ(repos_of(keep_claimable(entries, false)), (S{"\"Acme/App\"", "-"}));
  // Repo names are compared with their case, so "Acme/App" is another repo.
  EXPECT_EQ(repos_of(keep_repo_entries(entries, std::string("acme/app"))), (S{"\"acme/app\""}));
  EXPECT_EQ(repos_of(keep_repo_entries(entries, std::nullopt)).size(), 4u);
  // The position is carried from call to call: each hit moves it past the entry found. Starting
  // from 0, the calls give entries 1 and 3 and then null. The pointers lead into the list itself,
  // so it has to outlive them.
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

  // Two items keep the default kind and one is a rebase. The branch name "a" occurs in two repos,
  // so a branch alone doesn't identify an item.
  Work fix, rebase, other;
  fix.repo = rebase.repo = "acme/app";
  other.repo = "acme/web";
  fix.from = "a";
  rebase.from = "b";
  other.from = "a";
  rebase.kind = core::WorkKind::rebase;
  const std::vector<Work> work = {fix, rebase, other};
  EXPECT_EQ(filter_open_work(work, std::nullopt, std::nullopt).size(), 3u);
  // Both options must match: "fix" has the right repo but the wrong kind.
  EXPECT_EQ(filter_open_work(work, std::string("acme/app"), core::WorkKind::rebase), std::vector<Work>{rebase});
  EXPECT_TRUE(filter_open_work(work, std::string("ACME/app"), std::nullopt).empty());
  // Same repo and branch as "fix" with another head. The list by branch doesn't merge the two: it
  // keeps three entries in the order given, so the last is this one and not the one of acme/web.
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
  // Equal verdicts are both kept, in their order; the filter doesn't remove duplicates.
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
  // The line feeds at the end of the body are trimmed, so the closing fence follows the text
  // directly in the brief.
  w.body = "it fails\n\n";
  const core::IssueWork bare = w;
  const json plain = issue_work_answer(bare, {});
  // The whole text is compared. With no comments and no attempts their headings are left out,
  // while empty labels and links are written as "none".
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
  // Empty lists stay in the answer as empty arrays, so a reader needs no check for a missing key.
  EXPECT_EQ(plain["blocked_by"], json::array());
  EXPECT_EQ(plain["comments"], json::array());

  w.labels = {"bug", "ui"};
  // The body holds a run of four backticks, so its fence has to be five long, or the body would
  // end its own block.
  w.body = "run ````x```` here";
  // A link within the issue's own repo is shortened to "#12"; one to another repo keeps its full
  // name.
  w.blocked_by = {{"acme/app", 12}, {"other/repo", 3}};
  w.blocking = {{"acme/app", 2}};
  // Only the first line of a summary is shown, without its carriage return. The attempts keep
  // their own numbers 2 and 3, and an empty summary still gets its line, "3. " with the space at
  // the end.
  w.attempts = {core::Attempt{2, "issue", std::nullopt, "fixed the parser\r\nand more", std::nullopt},
                core::Attempt{3, "issue", std::nullopt, "", std::nullopt}};
  // The comment's two backticks are fewer than three, so the usual fence of three will do. The
  // time 1700000000 falls on 2023-11-14 in UTC.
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

// ---- claim checks --------------------------------------------------------

// A forge whose closed changes come from a list, counting the look-ups.
class ClosedForge final : public testing::StubForge {
 public:
  std::set<std::string> closed;
  bool broken = false;
  int asked = 0;
  // Three answers are told apart: an error, no closed change, and the change itself. The number 9
  // is the same for each branch and has no part in the checks.
  Result<std::optional<forge::ForgeChange>> find_closed_change(std::string_view, std::string_view head) override {
    // Counted before the failure is returned, so a broken look-up also shows in the count.
    ++asked;
    if (broken) return fail("HTTP 500");
    if (!closed.contains(std::string(head))) return std::optional<forge::ForgeChange>();
    forge::ForgeChange c;
    c.number = 9;
    c.head = std::string(head);
    return std::optional<forge::ForgeChange>(c);
  }
};

class ClaimChecksTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    // The step that frees a claim notes it in this log, and the test reads it back through the
    // same pointer.
    service->heals = std::make_shared<HealLog>();
    repo.repo = "acme/app";
    repo.targets = {"main"};
  }
  // Not part of SetUp, because one test first runs without a forge client. The factory shares the
  // one forge object, so branches added to it later are seen by clients made earlier.
  void with_forge() {
    auto f = forge;
    service->forge_factory = [f](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{f, {}};
    };
  }
  MoveView move(std::string from, std::string state) {
    MoveView m;
    m.repo = repo.repo;
    m.from = std::move(from);
    m.state = std::move(state);
    return m;
  }
  std::shared_ptr<ClosedForge> forge = std::make_shared<ClosedForge>();
  Repo repo;
};

TEST_F(ClaimChecksTest, TheChangeOfAClaimLandedClosedOrStillOpen) {
  forge->closed = {"done"};
  // Without a forge client nothing is asked and nothing is kept.
  service->forge_factory = [](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    return fail("no token");
  };
  // The branch is closed at the forge, but no client can be had to ask. Keeping that as an answer
  // would hide the "closed" expected further down for the same branch.
  EXPECT_EQ(claim_change_state(*service, repo, {}, "done"), std::nullopt);
  EXPECT_TRUE(service->closed_changes.lock()->empty());
  with_forge();

  // The branch "done" has a move in state "gone" and is also in the forge's closed list, which
  // shows which of the two is heeded.
  const std::vector<MoveView> moves{move("queued", "queued"), move("merged", "landed"), move("done", "gone")};
  // A move of the branch answers without the forge.
  EXPECT_EQ(claim_change_state(*service, repo, moves, "queued"), std::nullopt);
  EXPECT_EQ(claim_change_state(*service, repo, moves, "merged"), "landed");
  // The forge would say closed, but the move is found first and its state isn't "landed", so there
  // is no end to report.
  EXPECT_EQ(claim_change_state(*service, repo, moves, "done"), std::nullopt);
  EXPECT_EQ(forge->asked, 0);
  // Else the forge's closed change, asked once per branch.
  EXPECT_EQ(claim_change_state(*service, repo, {}, "done"), "closed");
  EXPECT_EQ(claim_change_state(*service, repo, {}, "done"), "closed");
  EXPECT_EQ(claim_change_state(*service, repo, {}, "open"), std::nullopt);
  EXPECT_EQ(claim_change_state(*service, repo, {}, "open"), std::nullopt);
  // Two look-ups for four calls, one per branch. That a branch has no closed change is remembered
  // just like a closed one.
  EXPECT_EQ(forge->asked, 2);
  // A forge error is kept as no closed change.
  forge->broken = true;
  EXPECT_EQ(claim_change_state(*service, repo, {}, "later"), std::nullopt);
  forge->broken = false;
  forge->closed.insert("later");
  // The forge is well again and now lists the branch as closed, yet the answer kept from the
  // failure still stands, and the count stops at 3.
  EXPECT_EQ(claim_change_state(*service, repo, {}, "later"), std::nullopt);
  EXPECT_EQ(forge->asked, 3);
}

TEST_F(ClaimChecksTest, TheIssueLifeStepFreesAClaimWhoseChangeEnded) {
  with_forge();
  forge->closed = {"fix-9"};
  core::IssueWork held = issue(9, "bot", 100);
  held.from = "fix-9";
  core::IssueWork open = issue(10, "bot", 100);
  open.from = "fix-10";
  // The step works on the stored records, so both are written first and read back afterwards.
  for (const core::IssueWork& w : {held, open}) ASSERT_TRUE(write_issue_work(service->tenant_store(), w));
  (*repo_tables(*service).listed_changes.lock())[repo.repo] = {};

  // Issue 9 has its branch in the forge's closed list, issue 10 doesn't. That is the one
  // difference between them that decides here.
  issue_life_step(*service, repo, {});
  auto freed = read_issue_work(service->tenant_store(), repo.repo, 9);
  // The outer check is for the read itself, the inner one for a record being there.
  ASSERT_TRUE(freed && *freed);
  EXPECT_EQ((*freed)->claimed_by, std::nullopt);
  EXPECT_EQ((*freed)->from, std::nullopt);
  // The claim isn't just wiped: it becomes an attempt with its reason and the former claimer as
  // host, so the next agent can see it in the brief.
  ASSERT_EQ((*freed)->attempts.size(), 1u);
  EXPECT_EQ((*freed)->attempts[0].summary, "its change closed");
  EXPECT_EQ((*freed)->attempts[0].host, std::optional<std::string>("bot"));
  auto kept = read_issue_work(service->tenant_store(), repo.repo, 10);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->claimed_by, std::optional<std::string>("bot"));
  const auto heals = recent_heals(*service->heals, service->tenant_store());
  ASSERT_FALSE(heals.empty());
  EXPECT_EQ(heals.back().kind, "issue.freed");
  EXPECT_EQ(heals.back().detail, "its change closed: the issue is work again");
}

TEST(ClaimLiveness, HeardDueAndStale) {
  const uint64_t now = 1000;
  Work w;  // not claimed
  json view = json::object();
  // The fields are written into the view passed in, and later calls overwrite them. Without a
  // claim the times are null and nothing is stale.
  claim_liveness(view, w, {}, 600, now);
  EXPECT_EQ(view, json({{"due", nullptr}, {"heard_secs", nullptr}, {"stale", false}}));

  w.claimed_by = "bot";
  w.claimed_at = 300;
  claim_liveness(view, w, {{"other", 990}}, 600, now);
  // Due is 300 + 600 = 900. The call heard from "other" doesn't count for the bot, so it was last
  // heard when it claimed, 1000 - 300 = 700 s ago, which is over the lease of 600.
  EXPECT_EQ(view, json({{"due", 900}, {"heard_secs", 700}, {"stale", true}}));
  // Heard after the claim: the later time counts.
  claim_liveness(view, w, {{"bot", 950}}, 600, now);
  EXPECT_EQ(view["heard_secs"], 50);
  // Heard "later" than now counts 0; the largest lease never runs out.
  claim_liveness(view, w, {{"bot", 2000}}, std::numeric_limits<uint64_t>::max(), now);
  // Adding 300 to the largest value would wrap round to a small one and make the claim look
  // overdue, so due stops at the maximum.
  EXPECT_EQ(view, json({{"due", std::numeric_limits<uint64_t>::max()}, {"heard_secs", 0}, {"stale", false}}));
}

TEST_F(ClaimChecksTest, TheNamesALoginActsUnder) {
  const TokenPlace place = TokenPlace::of(service->tenant_store());
  const uint64_t now = core::now_unix_secs();
  // The lifetime 0 sets no end, so this token counts. The next one lives for 1 s and is minted 100
  // s in the past, so it has already run out, and its login "old" must not show.
  auto live = mint_token(place, "ann", std::nullopt, std::nullopt, true, TokenVia::shell, {TokenScope::read}, 0, now);
  auto dead = mint_token(place, "ann", std::nullopt, std::nullopt, true, TokenVia::shell, {TokenScope::read}, 1, now - 100);
  ASSERT_TRUE(live && dead);
  ASSERT_TRUE(*link_token_logins(place, live->id, {"zed", "ann", "amy"}));
  ASSERT_TRUE(*link_token_logins(place, dead->id, {"old"}));
  // The login's own name comes first and once, though it is also among the linked ones; the rest
  // follow sorted.
  EXPECT_EQ(login_names(*service, "ann"), (std::vector<std::string>{"ann", "amy", "zed"}));
  EXPECT_EQ(login_names(*service, "bob"), std::vector<std::string>{"bob"});

  // The live feed's "mine" for ann takes the changes amy authors.
  link_event_hooks(service);
  // Neither event names ann. The first is hers through amy, a login linked to her live token; the
  // second has an unrelated author and must be filtered out.
  events::publish_event(*service, "move", "acme/app", "fix", "red", "red", 7, json{{"author", "amy"}});
  events::publish_event(*service, "move", "acme/app", "other", "red", "red", 8, json{{"author", "someone"}});
  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  read.names = "ann";
  const events::FeedAnswer answer = events::read_feed_since(*service, read);
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0].from, "fix");
}

TEST_F(ClaimChecksTest, AWalkOverAStorePrefix) {
  const seam::TenantStore ts = service->tenant_store();
  // The value of each key is the key itself, so the visits can show that the prefix is cut from
  // the key but the right content was read.
  for (const char* key : {"runs/a", "runs/b", "runs/c/d", "other/x"}) ASSERT_TRUE(seam::store_write(ts, key, key));
  std::vector<std::string> seen;
  auto visit = [&](std::string_view key, const seam::Bytes& bytes) -> Status {
    seen.push_back(fmt::format("{}={}", key, bytes));
    return ok();
  };
  // The known keys first (a missing one passed over, one outside the prefix
  // left out), then what the listing adds, each once.
  ASSERT_TRUE(store_prefix_walk(ts, "runs/", {"runs/b", "runs/gone", "other/x", "runs/b"}, visit));
  // "b" comes first as a known key, and once although it was given twice. The listing then adds
  // "a" and the nested "c/d".
  EXPECT_EQ(seen, (std::vector<std::string>{"b=runs/b", "a=runs/a", "c/d=runs/c/d"}));
  // A visit that fails ends the walk with its error.
  int visits = 0;
  auto failing = [&](std::string_view, const seam::Bytes&) -> Status {
    ++visits;
    return fail("the copy failed");
  };
  auto walked = store_prefix_walk(ts, "runs/", {}, failing);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().to_string(), "the copy failed");
  // Three keys lie under the prefix, but the first failure stops the walk, so a caller may find
  // part of the work done.
  EXPECT_EQ(visits, 1);
}

}  // namespace halvorix::daemon::claimed_work_test
