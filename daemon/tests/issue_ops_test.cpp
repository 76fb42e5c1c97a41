// Issue items over the daemon's HTTPS listener: `work` lists them, `claim`
// hands them out in value order with the issue's comments from the fake
// GitHub, and `report` links, frees or hands them back.

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/events/events.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_github.hpp"

namespace halvorix::daemon::issue_ops_test {

using nlohmann::json;

// Requests go through the real listener, while tests prepare and check items straight in the
// tenant's store. Time is under the test's control: the work clock gives `now`, fixed in SetUp,
// plus `offset`, so a test makes a claim lapse by raising `offset` and not by waiting.
class IssueOpsTest : public web_fixture::AgentSiteTest {
 protected:
  void SetUp() override {
    open_acme("hx-issue-ops");
    gh.add_repo("acme/app");
    // The service again, with a forge client of the fake GitHub.
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home->path, home->store,
        [this](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          // Read on each call of the factory, so a test may set the flag after SetUp.
          if (no_client) return ForgeConnection{nullptr, {}};
          return ForgeConnection{forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                                          forge::direct_transport(gh.ca_pem()), nullptr),
                                 {}};
        });
    live->insert("acme", LiveTenant{service, home->secrets});
    events::attach_events(service);
    now = core::now_unix_secs();
    *service->work_clock.lock() = [this] { return now + offset.load(); };
    add_agents_and_app(now);
    serve();
  }

  // `edit` runs after the defaults are set, so it can override them. A failed write is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  core::IssueWork put(uint64_t number, uint64_t opened, const std::function<void(core::IssueWork&)>& edit = {}) {
    core::IssueWork w;
    w.repo = "acme/app";
    w.number = number;
    w.title = fmt::format("issue {}", number);
    w.url = fmt::format("https://forge/acme/app/issues/{}", number);
    w.opened = opened;
    w.at = now - 10;
    if (edit) edit(w);
    EXPECT_TRUE(write_issue_work(service->tenant_store(), w));
    return w;
  }
  // Reads the store and not an answer of the API, so it shows what was really kept. The second
  // `value()` needs the item to exist.
  core::IssueWork stored(uint64_t n) { return read_issue_work(service->tenant_store(), "acme/app", n).value().value(); }
  // Gives an empty string when there is no log to read, so a search in it simply finds nothing.
  std::string heals() {
    auto h = seam::store_read(service->tenant_store(), "heals/log.jsonl");
    return h && *h ? **h : std::string();
  }
  // Changes one field of the stored record and saves the whole, so the repo's other settings stay
  // as they were.
  void set_shadow(bool shadow) {
    auto r = find_repo(service->tenant_store(), "acme/app").value().value();
    r.shadow = shadow;
    ASSERT_TRUE(save_repo(service->tenant_store(), r, std::nullopt));
  }

  testing::FakeGitHub gh;
  // Unix seconds, taken once in SetUp; ages and time texts in the tests are counted from it.
  uint64_t now = 0;
  std::atomic<bool> no_client{false};  // the factory gives a connection without a client
};

TEST_F(IssueOpsTest, WorkListsIssuesInValueOrderWithWhyNobodyHoldsThem) {
  put(1, 100);
  put(2, 200);
  // It blocks two other issues, and that lifts it above items that were opened earlier.
  put(3, 50, [](core::IssueWork& w) { w.blocking = {{"acme/app", 1}, {"acme/app", 2}}; });
  // The newest of the six, so only its label, matched in capitals, can put it first.
  put(4, 300, [](core::IssueWork& w) { w.labels = {"URGENT"}; });
  // Claimed 8,000 seconds ago, past the claim deadline of 7,200, so it counts as free although
  // `claimed_by` is still set.
  put(5, 10, [&](core::IssueWork& w) {  // a lapsed claim
    w.claimed_by = "gone";
    w.claimed_at = now - 8000;
  });
  put(6, 10, [&](core::IssueWork& w) {  // linked to a change, its claim long lapsed
    w.claimed_by = "robo";
    w.claimed_at = now - 90000;
    w.change = 9;
    w.from = "fix-6";
  });
  auto [status, listed] = post_op(reader, "work", {{"type", "issue"}});
  ASSERT_EQ(status, 200) << listed;
  std::vector<uint64_t> order;
  for (const auto& e : listed) order.push_back(e["issue"]);
  // The urgent label comes first, then the issue that blocks others, then the oldest: 5 and 6
  // opened at 10, 1 at 100 and 2 at 200.
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 3, 5, 6, 1, 2}));
  EXPECT_EQ(listed[0]["first"], true);
  EXPECT_EQ(listed[0]["kind"], "issue");
  // No agent host has asked for work yet.
  EXPECT_EQ(listed[0]["why"], "no agent host is attached to this tenant: none asked for work within the claim lease; "
                              "the first that asks takes it");
  // Issue 5: its lapsed claim is shown as no holder at all, and it is back in the backlog.
  EXPECT_TRUE(listed[2]["holder"].is_null());
  EXPECT_EQ(listed[2]["backlog"], true);
  // Issue 6: its claim is older still, but the linked change keeps it with robo.
  EXPECT_EQ(listed[3]["holder"], "robo");
  EXPECT_EQ(listed[3]["why"], "#9 resolves it (robo): it is held until #9 merges");
  EXPECT_EQ(listed[3]["backlog"], false);
  EXPECT_EQ(listed[3]["claimable"], false);

  // Once a host takes work the count of items ahead shows.
  ASSERT_EQ(post_op(robo, "claim", {{"repo", "acme/app"}, {"issue", 1}}).first, 200);
  listed = post_op(reader, "work", {{"type", "issue"}}).second;
  EXPECT_EQ(listed[0]["why"], "claimable now: any agent host that asks gets it (0 issues ahead of it in value order)");
  EXPECT_EQ(listed[1]["why"], "claimable now: any agent host that asks gets it (1 issues ahead of it in value order)");
  // Issue 1 keeps its fifth place while held: a claim changes the reason, not the order.
  EXPECT_TRUE(listed[4]["why"].get<std::string>().starts_with("robo holds it since ")) << listed[4];

  // A repo closed to agents outranks the other reasons: issue 4 was claimable a moment ago.
  set_shadow(true);
  listed = post_op(reader, "work", {{"type", "issue"}}).second;
  EXPECT_EQ(listed[0]["why"], "acme/app is not open to agents (shadowed, or its owner turned agents off)");
}

TEST_F(IssueOpsTest, AConnectionWithoutAClientLeavesTheClaimStandingWithoutComments) {
  // Set after SetUp, which works because the factory looks at the flag when it is called. Failing
  // to get comments is told in `comments_error` and must not turn the claim into an error.
  no_client = true;
  put(3, 100);
  auto [status, claimed] = post_op(robo, "claim", {{"repo", "acme/app"}, {"issue", 3}});
  ASSERT_EQ(status, 200) << claimed;
  EXPECT_EQ(claimed["comments_error"], "acme/app: no forge client");
  EXPECT_TRUE(claimed["work"]["comments"].empty());
  EXPECT_EQ(stored(3).claimed_by, std::string("robo"));
}

TEST_F(IssueOpsTest, ClaimTakesTheMostValuableIssueWithItsComments) {
  testing::FakeIssue seven;
  seven.number = 7;
  seven.title = "issue 7";
  // The issue must be on the fake forge as well as in the store: the store decides what is
  // claimed, and the comments are fetched from the forge.
  gh.add_issue("acme/app", seven);
  gh.add_comment("acme/app", 7, testing::FakeComment{"alice", "it fails on Tuesdays", ""});
  put(12, 100);
  put(7, 100, [](core::IssueWork& w) { w.labels = {"Priority"}; });
  // No issue is named, so the daemon picks one by value. The fraction of the timeout is dropped:
  // 900.7 gives a lease of 900.
  auto [status, claimed] = post_op(robo, "claim", {{"type", "issue"}, {"timeout_secs", 900.7}});
  ASSERT_EQ(status, 200) << claimed;
  EXPECT_EQ(claimed["work"]["issue"], 7);
  EXPECT_EQ(claimed["prompt"], "issue");
  EXPECT_TRUE(claimed["comments_error"].is_null()) << claimed;
  ASSERT_EQ(claimed["work"]["comments"].size(), 1u);
  EXPECT_EQ(claimed["work"]["comments"][0]["author"], "alice");
  // The comment is also part of the text handed to the agent, not only of the separate list.
  EXPECT_NE(claimed["work"]["text"].get<std::string>().find("it fails on Tuesdays"), std::string::npos);
  EXPECT_EQ(stored(7).claimed_by, std::string("robo"));
  EXPECT_EQ(stored(7).lease, 900u);
  // The claimed issue is in robo's own view, and in no other agent's.
  auto [mine_status, mine] = post_op(robo, "my_work", json::object());
  ASSERT_EQ(mine_status, 200) << mine;
  ASSERT_EQ(mine["issues"].size(), 1u) << mine;
  EXPECT_EQ(mine["issues"][0]["line"], "acme/app #7 issue 7: yours to resolve: open a change request and report it");
  EXPECT_TRUE(post_op(bot, "my_work", json::object()).second["issues"].empty());

  // Held live: another agent is refused with the UTC time of the claim.
  auto [held_status, held] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 7}});
  EXPECT_EQ(held_status, 409);
  EXPECT_EQ(held["code"], "claimed");
  EXPECT_EQ(held["error"], fmt::format("acme/app #7 is claimed by robo since {}; it lapses if robo makes no call "
                                       "within the claim lease",
                                       halvorix::store::format_utc_timestamp(int64_t(now))));
  // Past the lease and its grace (900 + 600 < 7,200: the claim deadline) it
  // is taken over, with the heal.
  offset = 7300;
  // From here each fetch of the comments fails, so the takeover has to succeed without them.
  gh.answer_every("GET", "repos/acme/app/issues/7/comments", 503, R"({"message":"unavailable"})");
  auto [taken_status, taken] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 7}});
  ASSERT_EQ(taken_status, 200) << taken;
  EXPECT_EQ(stored(7).claimed_by, std::string("bot"));
  // The heal log names both the agent that lost the claim and the one that took it.
  EXPECT_NE(heals().find("robo held it and made no call within the claim lease; taken by bot"), std::string::npos);
  // The forge could not be reached: the claim stands, the comments are empty.
  EXPECT_TRUE(taken["work"]["comments"].empty());
  ASSERT_TRUE(taken["comments_error"].is_string()) << taken;
  EXPECT_NE(taken["comments_error"].get<std::string>().find("503"), std::string::npos) << taken;

  // Not work: 409 no_work with its hint.
  auto [none_status, none] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 99}});
  EXPECT_EQ(none_status, 409);
  EXPECT_EQ(none["code"], "no_work");
  EXPECT_EQ(none["hint"], "`halvorix call work --repo acme/app --type issue` lists its issue items");
}

TEST_F(IssueOpsTest, BlockedAndWaitingItemsAreRefused) {
  // The blocker is in another repo, acme/lib, and still holds the item back.
  put(3, 100, [](core::IssueWork& w) { w.blocked_by = {{"acme/lib", 8}}; });
  put(4, 100);
  Question q;
  q.id = "q-1";
  q.repo = "acme/app";
  // An empty branch with `issue` set ties the question to the issue and not to a change.
  q.from = "";
  q.asked_by = "robo";
  q.question = "Which API?";
  q.at = now;
  q.issue = 4;
  ASSERT_TRUE(write_question(service->tenant_store(), q));

  // Named claims are refused with a code for the reason, while a claim by type alone, as further
  // below, skips such items and answers with `work` null.
  auto [blocked_status, blocked] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 3}});
  EXPECT_EQ(blocked_status, 409);
  EXPECT_EQ(blocked["code"], "blocked");
  EXPECT_EQ(blocked["error"], "acme/app #3 waits on acme/lib#8: open issues it depends on");
  auto [waiting_status, waiting] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 4}});
  EXPECT_EQ(waiting_status, 409);
  EXPECT_EQ(waiting["code"], "waiting_ruling");
  EXPECT_EQ(waiting["error"], "acme/app #4 waits on the owner's ruling on q-1 (robo asked: Which API?)");
  // Nothing is claimable for bot; the asker itself may take its own question's item.
  EXPECT_EQ(post_op(bot, "claim", {{"type", "issue"}}).second["work"], nullptr);
  // Issue 3 is blocked for robo too, so 4 is the only item it can get.
  auto [own_status, own] = post_op(robo, "claim", {{"type", "issue"}});
  ASSERT_EQ(own_status, 200) << own;
  EXPECT_EQ(own["work"]["issue"], 4);
}

TEST_F(IssueOpsTest, ReportsLinkAChangeFreeTheItemOrHandItBack) {
  put(5, 100);
  MoveView m;
  m.repo = "acme/app";
  m.from = "fix-5";
  m.to = "main";
  m.state = "queued";
  m.head = "abc123";
  m.change = 41;
  // A report finds its change by repo and `from` in this list, so the move has to be there first.
  service->moves.lock()->insert_or_assign("acme/app", std::vector<MoveView>{m});

  // An unknown branch is refused before anything is stored: the item stays unclaimed and no
  // attempt is counted.
  auto [no_status, no] = post_op(robo, "report", {{"repo", "acme/app"}, {"issue", 5}, {"from", "nope"}, {"summary", "s"}});
  EXPECT_EQ(no_status, 409);
  EXPECT_EQ(no["code"], "no_change");
  EXPECT_EQ(no["error"], "no open change request from nope in acme/app");
  EXPECT_FALSE(stored(5).claimed_by);
  EXPECT_TRUE(post_op(robo, "report", {{"repo", "acme/app"}, {"issue", 5}})
                  .second["error"]
                  .get<std::string>()
                  .starts_with("`summary` is required"));

  // robo never claimed the item: a report that links a change also makes its sender the holder.
  auto [linked_status, linked] = post_op(
      robo, "report", {{"repo", "acme/app"}, {"issue", 5}, {"from", "fix-5"}, {"summary", "fixed"}, {"dollars", 1.25}});
  ASSERT_EQ(linked_status, 200) << linked;
  EXPECT_EQ(linked, json::parse(R"({"attempts":1,"issue":5,"change":41,"holder":"robo"})"))
      << linked;
  core::IssueWork w = stored(5);
  EXPECT_EQ(w.change, 41u);
  EXPECT_EQ(w.to, std::string("main"));
  // Target branch, head and change number are copied from the move onto the item, and the attempt
  // below records the same head as its pushed commit.
  EXPECT_EQ(w.head, std::string("abc123"));
  ASSERT_EQ(w.attempts.size(), 1u);
  EXPECT_EQ(w.attempts[0].pushed, std::string("abc123"));
  EXPECT_EQ(w.attempts[0].prompt, "issue");
  // The attempt's usage is booked as the agent's.
  auto usage = seam::store_read(service->tenant_store(), fmt::format("usage/{}.ndjson", core::format_day(now)));
  ASSERT_TRUE(usage && *usage);
  EXPECT_NE((*usage)->find("\"move\":\"issue #5\""), std::string::npos);
  // Booked in millionths of a dollar: 1.25 × 1,000,000 = 1,250,000.
  EXPECT_NE((*usage)->find("\"cost_actual\":1250000"), std::string::npos);

  // Linked: another agent cannot take it, however long robo is silent.
  offset = 100000;
  // 100,000 seconds is far past the 7,200 after which a bare claim lapses, so only the link to #41
  // still holds the item.
  auto [claimed_status, claimed] = post_op(bot, "claim", {{"repo", "acme/app"}, {"issue", 5}});
  EXPECT_EQ(claimed_status, 409);
  EXPECT_EQ(claimed["error"], "acme/app #5 is robo's: #41 resolves it and it is held until #41 merges");

  // A report without `from` frees it and counts an attempt; a limited one
  // counts none.
  auto [freed_status, freed] = post_op(robo, "report", {{"repo", "acme/app"}, {"issue", 5}, {"summary", "gave up"}});
  ASSERT_EQ(freed_status, 200) << freed;
  EXPECT_EQ(freed["holder"], nullptr);
  EXPECT_EQ(freed["attempts"], 2);
  EXPECT_FALSE(stored(5).change);
  EXPECT_FALSE(stored(5).claimed_by);
  // bot reports on an item that nobody holds. The answer still says 2 attempts, and the item stays
  // free.
  auto [limited_status, limited] =
      post_op(bot, "report", {{"repo", "acme/app"}, {"issue", 5}, {"summary", "no time"}, {"limited", true}});
  ASSERT_EQ(limited_status, 200) << limited;
  EXPECT_EQ(limited["attempts"], 2);
  EXPECT_FALSE(stored(5).claimed_by);
}

// A change whose head is not known yet links the item with no commit: the
// attempt's `pushed` and the item's head are none, never "". Its tokens are
// booked as a whole number.
TEST_F(IssueOpsTest, AReportOnAChangeWithoutAKnownHeadRecordsNoCommit) {
  put(6, 100);
  // `head` is left unset on purpose; the state "opening" goes with a change that has no known
  // commit yet.
  MoveView m;
  m.repo = "acme/app";
  m.from = "fix-6";
  m.to = "main";
  m.state = "opening";
  m.change = 42;
  service->moves.lock()->insert_or_assign("acme/app", std::vector<MoveView>{m});
  auto [status, linked] =
      post_op(robo, "report", {{"repo", "acme/app"}, {"issue", 6}, {"from", "fix-6"}, {"summary", "s"}, {"tokens", 900}});
  ASSERT_EQ(status, 200) << linked;
  core::IssueWork w = stored(6);
  EXPECT_EQ(w.change, 42u);
  EXPECT_EQ(w.head, std::nullopt);
  ASSERT_EQ(w.attempts.size(), 1u);
  EXPECT_EQ(w.attempts[0].pushed, std::nullopt);
  auto usage = seam::store_read(service->tenant_store(), fmt::format("usage/{}.ndjson", core::format_day(now)));
  ASSERT_TRUE(usage && *usage);
  // The closing brace right after 900 is part of the check: a value written as 900.0 would not
  // match.
  EXPECT_NE((*usage)->find("\"tokens\":900}"), std::string::npos) << **usage;
}

TEST_F(IssueOpsTest, DoneKeepsTheFirstOwnerAndAskKeepsOneQuestion) {
  // `done` asks for the change of a branch the forge has, and refuses one it has not.
  auto [missing_status, missing] = post_op(robo, "done", {{"repo", "acme/app"}, {"branch", "fix-9"}});
  EXPECT_EQ(missing_status, 400);
  EXPECT_EQ(missing["error"], "branch `fix-9` is not on acme/app: nothing was asked. Push it (`git push -u origin "
                              "fix-9`), then run `halvorix done` again");
  gh.set_branch("acme/app", "fix-9", std::string(40, 'a'));
  // The blanks around the title are trimmed before it is stored, as the AskText check below shows.
  auto [first_status, first] =
      post_op(robo, "done", {{"repo", "acme/app"}, {"branch", "fix-9"}, {"fixes", "lint"}, {"title", " Fix it "}});
  ASSERT_EQ(first_status, 200) << first;
  EXPECT_EQ(first["owner"], "robo") << first;
  // Null stands for overlaps not worked out yet, which an empty list would not tell apart from
  // none found.
  EXPECT_TRUE(first["overlaps"].is_null());
  EXPECT_EQ(first["overlaps_after"], "the next pass: `my_work` carries them");
  // Reads the file anew on each call, so it can be compared before and after the second `done`.
  // The slash of the repo name becomes two underscores in the file name.
  auto fixes = [&] { return seam::store_read(service->tenant_store(), "state/fixes/acme__app.json").value().value(); };
  EXPECT_NE(fixes().find("\"check\":\"lint\",\"by\":\"robo\""), std::string::npos) << fixes();
  EXPECT_EQ(read_ask_text(service->tenant_store(), "acme/app", "fix-9").value(), (AskText{"Fix it", std::nullopt}));
  // A second caller: the first stays the owner; a blank `fixes` and no words
  // clear the fix and the words.
  auto [second_status, second] = post_op(bot, "done", {{"repo", "acme/app"}, {"branch", "fix-9"}, {"fixes", "  "}});
  ASSERT_EQ(second_status, 200) << second;
  EXPECT_EQ(second["owner"], "robo");
  EXPECT_EQ(fixes(), "{}");
  EXPECT_FALSE(read_ask_text(service->tenant_store(), "acme/app", "fix-9").value());

  put(8, 100);
  // Exactly the longest question allowed; one more byte, as bot sends below, is refused.
  const std::string longest(8192, 'q');
  auto [asked_status, asked] = post_op(robo, "ask", {{"repo", "acme/app"}, {"issue", 8}, {"question", longest}});
  ASSERT_EQ(asked_status, 200) << asked;
  EXPECT_EQ(asked["issue"], 8);
  // Sending the same question again gives back the first one's id, so a repeated call leaves no
  // second question.
  EXPECT_EQ(post_op(robo, "ask", {{"repo", "acme/app"}, {"issue", 8}, {"question", longest}}).second["id"],
            asked["id"]);
  // Different words while the first question is open are refused, and the error names the open
  // one.
  auto [other_status, other] = post_op(robo, "ask", {{"repo", "acme/app"}, {"issue", 8}, {"question", "other?"}});
  EXPECT_EQ(other_status, 400);
  EXPECT_EQ(other["error"], fmt::format("robo already waits for a ruling on issue #8 ({}); ask again once it is "
                                        "answered",
                                        asked["id"].get<std::string>()));
  auto [long_status, too_long] =
      post_op(bot, "ask", {{"repo", "acme/app"}, {"issue", 8}, {"question", longest + "q"}});
  EXPECT_EQ(long_status, 400);
  EXPECT_EQ(too_long["error"], "a question is at most 8192 bytes");
  // An explicit null is treated like a missing field.
  EXPECT_EQ(post_op(bot, "ask", {{"repo", "acme/app"}, {"issue", nullptr}, {"question", "x"}}).second["error"],
            "`issue` is required");
  // The item must exist before it can be asked about: 99 is not in the store.
  EXPECT_EQ(post_op(bot, "ask", {{"repo", "acme/app"}, {"issue", 99}, {"question", "x"}}).second["code"], "no_work");
}

}  // namespace halvorix::daemon::issue_ops_test
