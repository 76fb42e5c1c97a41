// The event feed: publishing, repeats, the ring, the cursor and the filter.

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "daemon/events/event_facts.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/tests/events_fixture.hpp"

namespace halvorix::daemon::events_feed_test {

using events::FeedRead;

// Exercises a tenant's event feed through its calls: most tests publish on the fixture's service,
// read back with a cursor and a wait in seconds, and compare sequence numbers, JSON text or
// elapsed time. The feed belongs to its service, so numbering starts at 1 in each test and runs on
// across the publishes inside it. The one-line text, the watch filter and the facts made from an
// event are checked on hand-built values, with no service at all. One test installs its own hooks
// to count what publishing and reading set off.
FeedRead read_at(std::optional<uint64_t> since, uint64_t wait) {
  FeedRead r;
  r.since = since;
  r.wait = wait;
  return r;
}
using events_test::EventsTest;

// The defaults describe an ordinary event of one repo, so a test names only the fields it depends
// on.
class FeedTest : public EventsTest {
 protected:
  // An `id` inside `data` decides whether the feed takes the event as a repeat; the default empty
  // object has none, so such calls are always stored.
  void publish(std::string kind, std::string repo = "acme/app", std::string from = "fix",
               nlohmann::json data = nlohmann::json::object(), std::optional<uint64_t> change = std::nullopt) {
    events::publish_event(*service, kind, repo, from, "raised", "", change, std::move(data));
  }
  // The sequence numbers in answer order, so one comparison shows gaps, order and count together.
  std::vector<uint64_t> seqs(const events::FeedAnswer& a) {
    std::vector<uint64_t> out;
    for (const auto& e : a.events) out.push_back(e.seq);
    return out;
  }
};

// An absent change drops its "#n" part, while an empty repo or branch still leaves its separating
// spaces, hence the two spaces in "heartbeat  : alive". Two spaces stand before the detail.
TEST(FeedLine, TemplateAndTrailingWhiteSpace) {
  EXPECT_EQ(events::feed_line("work_item", "acme/app", 42, "fix-login", "raised", "red on test"),
            "work_item acme/app #42 fix-login: raised  red on test");
  EXPECT_EQ(events::feed_line("heartbeat", "", std::nullopt, "", "alive", ""), "heartbeat  : alive");
  // The detail ends in a space, a no-break space and a space; all three go, so the trimming has to
  // know Unicode white space and not just ASCII.
  EXPECT_EQ(events::feed_line("verdict", "acme/app", std::nullopt, "b", "green", "all \u00a0 "),
            "verdict acme/app b: green  all");
}

TEST_F(FeedTest, EventsAreNumberedAndWrittenInTheirOrder) {
  nlohmann::json data{{"id", "w-1"}, {"owner", "ada"}};
  events::publish_event(*service, "work_item", "acme/app", "fix-login", "raised", "red on test", 42, data);
  // Cursor 0 lies before the first event, so this returns all the feed holds, and a wait of 0
  // never blocks.
  auto answer = events::read_feed_since(*service, read_at(0, 0));
  ASSERT_EQ(answer.events.size(), 1u);
  const auto& e = answer.events[0];
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.id, "w-1");
  EXPECT_EQ(e.tenant, "acme");
  EXPECT_GT(e.at, 0u);
  const std::string text = base::to_json(e);
  // Compared as text because the order of the keys is part of what is checked, and parsing would
  // lose it. The value of `at` changes from run to run, so the prefix stops there and the rest is
  // searched for.
  EXPECT_TRUE(text.starts_with("{\"v\":1,\"seq\":1,\"at\":")) << text;
  EXPECT_NE(text.find(",\"tenant\":\"acme\",\"kind\":\"work_item\",\"id\":\"w-1\",\"replay\":false,\"repo\":\"acme/"
                      "app\",\"change\":42,\"from\":\"fix-login\",\"state\":\"raised\",\"detail\":\"red on test\","
                      "\"line\":\"work_item acme/app #42 fix-login: raised  red on test\",\"data\":{"),
            std::string::npos)
      << text;
  publish("heartbeat", "", "");
  answer = events::read_feed_since(*service, read_at(1, 0));
  // The heartbeat was published without a change, and the key is written as null instead of being
  // left out.
  EXPECT_NE(base::to_json(answer).find("\"change\":null"), std::string::npos);
  // Reading after 1 moves `next` to 2, the number of the heartbeat, which is the cursor for the
  // following read.
  EXPECT_TRUE(base::to_json(answer).starts_with("{\"v\":1,\"next\":2,\"events\":["));
}

TEST_F(FeedTest, RepeatedIdsAreStoredOnce) {
  publish("work_item", "acme/app", "a", {{"id", "same"}});
  publish("work_item", "acme/app", "a", {{"id", "same"}});
  publish("verdict", "acme/app", "a", {{"id", ""}});
  publish("verdict", "acme/app", "a", {{"id", ""}});
  publish("verdict", "acme/app", "a", {{"id", 5}});
  publish("verdict", "acme/app", "a", {{"id", 5}});
  auto answer = events::read_feed_since(*service, read_at(0, 0));
  // Six publishes give five events: the second "same" is dropped and uses up no number, while an
  // empty id or one that is not a string never counts as a repeat, so both copies of each are
  // kept.
  EXPECT_EQ(seqs(answer), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(events::feed_news(*service), 5u);
}

TEST_F(FeedTest, TheRingKeepsTheLast500AndOldIdsComeBackAfterAPrune) {
  // The ids are all different, so nothing is dropped as a repeat and event v-i gets sequence i +
  // 1.
  for (int i = 0; i < 501; ++i) publish("verdict", "acme/app", "a", {{"id", "v-" + std::to_string(i)}});
  auto answer = events::read_feed_since(*service, read_at(0, 0));
  ASSERT_EQ(answer.events.size(), 500u);
  // The 501st event pushed out number 1. The others keep their numbers, so a reader's cursor stays
  // valid after the ring drops events.
  EXPECT_EQ(answer.events.front().seq, 2u);
  EXPECT_EQ(answer.next, 501u);

  // Past 2,000 remembered ids the ids of events gone from the ring are forgotten.
  for (int i = 501; i < 2001; ++i) publish("verdict", "acme/app", "a", {{"id", "v-" + std::to_string(i)}});
  // v-0 was event 1 and left the ring long ago. Had its id still been remembered, this publish
  // would be swallowed; being stored as number 2002 shows that the id was forgotten.
  publish("verdict", "acme/app", "a", {{"id", "v-0"}});
  EXPECT_EQ(events::read_feed_since(*service, read_at(2001, 0)).events.size(), 1u);
  // The ring accounts for 500 remembered ids, and the bound leaves room for two more. Without the
  // prune there would be over 2,000.
  EXPECT_LE(events::events_of(*service).feed.lock()->seen_ids.size(), 502u);
}

TEST_F(FeedTest, CursorRules) {
  publish("verdict");
  publish("verdict");
  // Without a cursor: where the feed stands, nothing else.
  auto now = events::read_feed_since(*service, read_at(std::nullopt, 25));
  // `next` is the newest number, so a client can start from here and see only what comes later.
  EXPECT_EQ(now.next, 2u);
  EXPECT_TRUE(now.events.empty());
  // At the sequence with no wait: at once, nothing new.
  auto at = events::read_feed_since(*service, read_at(2, 0));
  EXPECT_EQ(at.next, 2u);
  EXPECT_TRUE(at.events.empty());
  // A cursor from before a restart: everything the feed holds.
  auto old = events::read_feed_since(*service, read_at(900, 0));
  // 900 is beyond the newest number, 2, so it can't belong to this run's numbering. Waiting for
  // event 901 would leave the client deaf for a long time.
  EXPECT_EQ(seqs(old), (std::vector<uint64_t>{1, 2}));
  // The answer also brings the client's cursor back down from 900 to the current numbering.
  EXPECT_EQ(old.next, 2u);
}

TEST_F(FeedTest, AWaitingReaderWakesOnAPublicationAndFilteredEventsAreSkipped) {
  // The delay lets the main thread get into its wait first, so that the publish has to wake it.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The event of the other repo goes first: a reader woken by it has nothing to return and must
    // go on waiting for the second one.
    publish("verdict", "acme/other");
    publish("verdict", "acme/app");
  });
  const auto t0 = std::chrono::steady_clock::now();
  // A wait of 20 seconds against the 5 second limit below: only being woken can pass, not running
  // out of time.
  FeedRead read = read_at(0, 20);
  read.repo = "acme/app";
  auto answer = events::read_feed_since(*service, read);
  // Joined ahead of the ASSERT, which returns from the test on failure; destroying a thread that
  // is still joinable ends the process.
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0].repo, "acme/app");

  // Only filtered-out events after the cursor: the reader waits out its time
  // and moves past them.
  publish("verdict", "acme/other");
  FeedRead quiet = read_at(answer.next, 1);
  quiet.repo = "acme/app";
  const auto t1 = std::chrono::steady_clock::now();
  auto none = events::read_feed_since(*service, quiet);
  // The wait is one second; 900 ms leaves some slack for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(900));
  EXPECT_TRUE(none.events.empty());
  // The skipped event is number 3. Moving past it keeps the next read from looking at it again.
  EXPECT_EQ(none.next, 3u);
}

TEST_F(FeedTest, PublishingMakesFactsAndAWaitingReaderRunsTheFeedStep) {
  std::atomic<int> steps{0};
  std::vector<std::string> noted;
  events::EventsHooks hooks;
  // Turns each published event into one fact named after its kind, so the list below shows that
  // publishing called the hook and passed its result to `note_fact`.
  hooks.feed_event_facts = [](const events::FeedEvent& e) {
    return std::vector<core::Fact>{core::new_fact("feed_" + e.kind, e.at)};
  };
  hooks.note_fact = [&](TenantService&, core::Fact f) { noted.push_back(f.kind); };
  hooks.feed_step = [&](TenantService& s) {
    ++steps;
    // The hook itself reports that a step ran. The count of one further down rests on the feed
    // knowing when that was.
    events::note_feed_step(s);
  };
  events::set_events_hooks(*service, hooks);
  publish("verdict");
  EXPECT_EQ(noted, std::vector<std::string>{"feed_verdict"});
  (void)events::read_feed_since(*service, read_at(1, 0));
  (void)events::read_feed_since(*service, read_at(1, 0));
  EXPECT_EQ(steps.load(), 1) << "a step ran less than two seconds ago";
  (void)events::read_feed_since(*service, read_at(std::nullopt, 0));
  EXPECT_EQ(steps.load(), 1) << "a read without a cursor runs no step";
}

// Two services of the tenant one after the other (a daemon started again
// within the second): each numbers its events from 1, and the alarm facts of
// their first events, at the same second, still have ids of their own.
TEST_F(FeedTest, AlarmFactsOfTwoStartsInOneSecondHaveIdsOfTheirOwn) {
  std::vector<std::string> ids;
  // It shares tenant, home and store with `service` but has a feed of its own, as a restarted
  // daemon would.
  auto second = make_service();
  for (ServiceHandle* s : {&service, &second}) {
    events::publish_event(**s, "alarm", "acme/app", "main", "raised", "target.red: red", std::nullopt,
                          {{"alarm", "target.red"}, {"subject", "acme/app main"}});
    auto answer = events::read_feed_since(**s, read_at(0, 0));
    ASSERT_EQ(answer.events.size(), 1u);
    events::FeedEvent e = answer.events[0];
    EXPECT_EQ(e.seq, 1u);
    // Both events are forced to the same second; with the real clock the ids could differ by time
    // alone and the test would prove nothing.
    e.at = 1'700'000'000;
    for (const core::Fact& f : events::event_facts(e))
      if (f.kind == "alarm") ids.push_back(f.id);
  }
  // TearDown ends only `service`, so the second one has to be stopped here.
  end_service(second);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // Tenant, second and sequence agree for both events, so the ids must be told apart by something
  // else a published event carries. The hand-built event in the test of facts below gets an id
  // with nothing after the sequence.
  EXPECT_TRUE(ids[0].starts_with("event:acme:1700000000:1")) << ids[0];
}

TEST(WatchFilter, WhoSeesWhat) {
  auto event = [](std::string kind, std::string repo, std::string from, nlohmann::json data) {
    events::FeedEvent e;
    e.kind = std::move(kind);
    e.repo = std::move(repo);
    e.from = std::move(from);
    e.data = std::move(data);
    return e;
  };
  events::WatchOwnership owners;
  // Only id 7 in acme/app belongs to someone, which is what the cases with `author_id` 7 resolve
  // to.
  owners.owner_lookup = [](std::string_view repo, uint64_t id) -> std::optional<std::string> {
    if (repo == "acme/app" && id == 7) return "ada";
    return std::nullopt;
  };
  owners.item_unowned_for = [](std::string_view, const std::optional<std::string>& owner,
                               const std::optional<std::string>&, std::optional<uint64_t>) { return !owner; };
  // Branch issue-9 counts as issue work held by the reader, so its events pass under `mine`
  // although they name no owner.
  owners.issue_pairs = {{"acme/app", "issue-9"}};

  const std::vector<std::string> ada{"ada"};
  const std::vector<std::string> bot{"bot"};
  // The fields are repo, branch, owners and the agent switch, in that order; nullopt leaves a
  // field unrestricted.
  events::WatchFilter repo_only{"acme/app", std::nullopt, std::nullopt, false};
  events::WatchFilter mine{std::nullopt, std::nullopt, ada, false};
  events::WatchFilter agent{"acme/app", std::nullopt, bot, true};
  events::WatchFilter branch{"acme/app", "fix", std::nullopt, false};

  struct Case {
    const char* what;
    events::FeedEvent e;
    const events::WatchFilter* filter;
    bool passes;
    // Whether the event that comes back must carry the `unowned` mark in its data.
    bool unowned;
  };
  // An explicit owner decides before the author does: `author_id` 7 alone resolves to ada and
  // passes, but with owner eve beside it the event is hidden from ada. The `{}` arguments make
  // null JSON, so "issue items" also shows that the mark can be added to an event without data.
  const std::vector<Case> cases{
      {"heartbeat passes another repo", event("heartbeat", "", "", {}), &repo_only, true, false},
      {"other repo", event("verdict", "acme/web", "fix", {}), &repo_only, false, false},
      {"other branch", event("verdict", "acme/app", "main", {}), &branch, false, false},
      {"same branch", event("verdict", "acme/app", "fix", {}), &branch, true, false},
      {"install alarm passes a repo filter", event("alarm", "", "", {{"alarm", "x"}}), &repo_only, true, false},
      {"install alarm under mine", event("alarm", "", "", {{"alarm", "x"}}), &mine, false, false},
      {"owner", event("red", "acme/app", "a", {{"owner", "ada"}}), &mine, true, false},
      {"holder", event("issue_item", "acme/app", "a", {{"holder", "ada"}}), &mine, true, false},
      {"someone else's", event("red", "acme/app", "a", {{"owner", "eve"}}), &mine, false, false},
      {"claimed author", event("red", "acme/app", "a", {{"author_id", 7}}), &mine, true, false},
      {"owner beats author claim", event("red", "acme/app", "a", {{"owner", "eve"}, {"author_id", 7}}), &mine,
       false, false},
      {"held issue work", event("verdict", "acme/app", "issue-9", {}), &mine, true, false},
      {"free issue item", event("issue_item", "acme/app", "b", {{"holder", nullptr}}), &agent, true, true},
      {"another agent's issue", event("issue_item", "acme/app", "b", {{"holder", "other"}}), &agent, false, false},
      {"issue items", event("issue_items", "acme/app", "", {}), &agent, true, true},
      {"nobody's work item", event("work_item", "acme/app", "c", {}), &agent, true, true},
      {"owned work item", event("work_item", "acme/app", "c", {{"owner", "eve"}}), &agent, false, false},
      {"unowned needs the agent switch", event("issue_items", "acme/app", "", {}), &mine, false, false},
  };
  for (const auto& c : cases) {
    // An empty result means the reader doesn't see the event; otherwise it is the event to send,
    // possibly marked.
    auto got = events::watch_filter(c.e, *c.filter, owners);
    EXPECT_EQ(got.has_value(), c.passes) << c.what;
    if (got) {
      EXPECT_EQ(got->data.is_object() && got->data.contains("unowned"), c.unowned) << c.what;
    }
  }
}

TEST(EventFacts, AlarmsConflictsAndKickbacks) {
  // Sequence and time are fixed so that the tests can spell out whole fact ids.
  auto event = [](std::string kind, std::string state, nlohmann::json data) {
    events::FeedEvent e;
    e.tenant = "acme";
    e.seq = 7;
    e.at = 1'700'000'000;
    e.kind = std::move(kind);
    e.repo = "org/app";
    e.from = "feat";
    e.state = std::move(state);
    e.detail = "why";
    e.data = std::move(data);
    return e;
  };
  auto raised = events::event_facts(event("stall", "raised", {{"alarm", "queue"}, {"subject", "main"}}));
  ASSERT_EQ(raised.size(), 2u);  // the stall's signature first
  EXPECT_EQ(raised[0].kind, "signature");
  // The signature's id is the alarm fact's id with "sig:" in front, which ties the two together.
  EXPECT_EQ(raised[0].id, "sig:event:acme:1700000000:7");
  // The event names org/app, yet facts of a stall carry no repo.
  EXPECT_EQ(raised[0].repo, "");
  EXPECT_EQ(raised[0].data["fingerprint"], "stall:queue");
  EXPECT_EQ(raised[0].data["minutes_lost"], 0);
  const std::vector<core::Fact> stall{raised[1]};
  // Clearing a stall gives the alarm fact alone, as only raising it adds a signature.
  EXPECT_EQ(events::event_facts(event("stall", "cleared", {{"alarm", "queue"}})).size(), 1u);
  EXPECT_EQ(stall[0].kind, "alarm");
  EXPECT_EQ(stall[0].id, "event:acme:1700000000:7");
  EXPECT_EQ(stall[0].at, 1'700'000'000u);
  EXPECT_EQ(stall[0].repo, "");
  EXPECT_EQ(stall[0].actor, "engine");
  EXPECT_EQ(stall[0].data, nlohmann::json({{"name", "queue"}, {"subject", "main"}, {"state", "raised"}, {"detail", "why"}}));
  // Null data must not make the conversion fail; the alarm fact is still made, with a null name.
  EXPECT_EQ(events::event_facts(event("pause", "cleared", nullptr))[0].data["name"], nullptr);

  // The items mix a path with a number, and the number must not upset the fingerprint taken from
  // the paths.
  auto rebase = events::event_facts(
      event("work_item", "", {{"kind", "rebase"}, {"head", "abc"}, {"to", "main"}, {"author", "ann"}, {"rung", 2},
                              {"items", {"Cargo.lock", 3}}}));
  ASSERT_EQ(rebase.size(), 2u);
  EXPECT_EQ(rebase[0].kind, "signature");
  // Built from repo, head and target, not from time or sequence, so the same conflict reported
  // twice gives the same id.
  EXPECT_EQ(rebase[0].id, "sig:conflict:org/app:abc:main");
  EXPECT_EQ(rebase[0].change, "abc");
  EXPECT_EQ(rebase[0].data["fingerprint"], "lockfile-conflict");  // its sample lines are the paths
  // Drops the signature so that index 0 is the conflict fact from here on.
  rebase.erase(rebase.begin());
  EXPECT_EQ(rebase[0].kind, "conflict");
  EXPECT_EQ(rebase[0].repo, "org/app");
  EXPECT_EQ(rebase[0].change, "abc");
  EXPECT_EQ(rebase[0].actor, "ann");
  EXPECT_EQ(rebase[0].data, nlohmann::json({{"branch", "feat"}, {"detail", "why"}, {"rung", 2}}));
  auto kickback = events::event_facts(event("work_item", "", {{"kind", "red"}}));
  ASSERT_EQ(kickback.size(), 1u);
  EXPECT_EQ(kickback[0].kind, "kickback");
  // No author in the data, so the actor falls back to "engine"; the rebase above took "ann" from
  // its own.
  EXPECT_EQ(kickback[0].actor, "engine");
  EXPECT_EQ(kickback[0].data["rung"], nullptr);
  // A verdict makes no facts here; the "feed_verdict" fact in the hooks test came from the hook.
  EXPECT_TRUE(events::event_facts(event("verdict", "", nullptr)).empty());
  EXPECT_EQ(events::conflict_signature_key("org/app", "abc", "main"), "conflict:org/app:abc:main");
}

}  // namespace halvorix::daemon::events_feed_test
