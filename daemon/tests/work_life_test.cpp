// The life of work items in the repo pass, on a real repo behind the fake
// forge: finished items retired with their reasons, items whose head lost
// its failure refunded, lapsed claims moved up the ladder, stale items
// watched, rechecks settled, the program's refs pruned, config drift advised
// and a config branch retired, and changes merged by hand followed.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/move_verdict.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/pass/config_drift.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/ref_pruning.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "daemon/service/work/recheck_outcomes.hpp"
#include "daemon/service/booking/agent_records.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/work/stale_work.hpp"
#include "daemon/service/work/work_life.hpp"
#include "repo_pass_fixture.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {
namespace {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

// The tests spell out heal subjects and messages with this name, such as "acme/app moved", so
// changing it here means changing those strings too.
constexpr const char* kRepo = "acme/app";

// Builds an unclaimed item with no attempts and no failures. Its time of 100 is fixed, so a test
// that sees another `at` later knows the daemon rewrote it. Items whose key names no branch, such
// as debt/x, pass an empty head.
Work item(const std::string& from, const std::string& head, core::WorkKind kind = core::WorkKind::fix,
          const std::string& to = "main") {
  Work w;
  w.kind = kind;
  w.repo = kRepo;
  w.from = from;
  w.to = to;
  w.head = head;
  w.at = 100;
  return w;
}

class WorkLifeTest : public RepoPassFixture {
 protected:
  // The repo record is read again for each pass, so settings saved by a test or by the pass before
  // (a pause, a retired config branch) count in the next one. A failed ASSERT here ends only this
  // helper; the test goes on.
  void pass() { ASSERT_EQ(repo_pass(*service, repo(kRepo)), std::nullopt); }
  // The branch merged into main by hand, past the queue, as the forge sees it.
  void merge_by_hand(Remote& r, const std::string& branch) {
    // Fast-forward only: main ends on the branch's own commit, so the head the daemon noted is the
    // one it can find in main. A merge that needs a new commit is refused by git.
    r.work.git({"merge", "-q", "--ff-only", branch});
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    // The push changes only the bare repo. The fake forge keeps its own branch tips and has to be
    // told the new one.
    gh.set_branch(kRepo, "main", r.work.rev("main"));
  }

  // A read error and a missing item both return false. The EXPECT keeps them apart, so a broken
  // record cannot pass for a retired item in `EXPECT_FALSE(open(...))`.
  bool open(const std::string& from) {
    auto w = read_open_work(ts(), kRepo, from);
    EXPECT_TRUE(w.has_value()) << from;
    return w && *w;
  }
  // Subject -> detail of the heals of a kind.
  std::map<std::string, std::vector<std::string>> heals(const std::string& kind) {
    // Details are collected in a list per subject, so a heal written twice shows up as two entries
    // and fails a comparison with a single one.
    std::map<std::string, std::vector<std::string>> out;
    for (const Heal& h : recent_heals(*service->heals, ts()))
      if (h.kind == kind) out[h.subject].push_back(h.detail);
    return out;
  }
  // Books a verdict straight into the store, as if the head had been judged at time `at`.
  void book(const std::string& from, const std::string& head, bool green, uint64_t at,
            std::vector<core::WorkItem> items = {}) {
    MoveVerdict v;
    v.repo = kRepo;
    v.from = from;
    v.to = "main";
    v.head = head;
    v.commit = head;
    v.green = green;
    v.items = std::move(items);
    // The config name comes from the first 8 characters of the head, so a second call for the same
    // head writes the same file and replaces the first verdict. A test that needs two verdicts at
    // one head has to store the other under its own config.
    v.config = "cfg" + head.substr(0, 8);
    v.at = at;
    ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(v.repo, v.commit, v.config), core::write_move_verdict(v)));
  }
  // A paused repo still goes through its passes: refunds are made and rechecks settled, which is
  // what the tests that call this look at. It only keeps green changes from landing meanwhile.
  void pause() {
    Repo r = repo(kRepo);
    r.paused = true;
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt).has_value());
  }
};

// Each branch is one case of the retire step: a moved head, a moved head under a claim, a change
// without a request, a target that is missing or present, and items tied to no branch. Only three
// of the seven items may go.
TEST_F(WorkLifeTest, FinishedItemsAreRetiredWithTheirReasonsAndOthersStay) {
  add_repo(kRepo);
  const std::string old_head = push_branch(kRepo, "moved");
  // The second push moves the branch on, so the item written for `old_head` no longer matches the
  // head of the open request.
  const std::string new_head = push_branch(kRepo, "moved");
  open_pull(kRepo, "moved");
  const std::string held_head = push_branch(kRepo, "held");
  push_branch(kRepo, "held");
  open_pull(kRepo, "held");
  // Pushed but never given a request: a branch that exists does not by itself keep its item open.
  const std::string gone_head = push_branch(kRepo, "gone");

  Work held = item("held", held_head);
  held.claimed_by = "bot";
  held.claimed_at = 100;
  // A claim protects an item from a moved head, as `held` shows, but not from a change that has no
  // open request.
  Work claimed_gone = item("gone", gone_head);
  claimed_gone.claimed_by = "bot";
  // debt/x and debt/y differ only in their target: no staging branch exists, main does. Neither
  // debt/y, advice/z nor hang/5 has a request, and all three must stay, so the rule that retires
  // `gone` may not be applied to them.
  for (const Work& w : {item("moved", old_head), held, claimed_gone, item("debt/x", "", core::WorkKind::fix, "staging"),
                        item("debt/y", "", core::WorkKind::fix, "main"), item("advice/z", "", core::WorkKind::advice), item("hang/5", "")})
    ASSERT_TRUE(write_open_work(ts(), w).has_value());
  // A question about a change merged by hand is closed; one about an issue
  // stays.
  ASSERT_TRUE(note_followed(ts(), kRepo, "gone", "main", 5, gone_head).has_value());
  Question q;
  q.id = "q1";
  q.repo = kRepo;
  q.from = "gone";
  q.question = "why?";
  q.at = 1;
  ASSERT_TRUE(write_question(ts(), q).has_value());
  // The same object is written again under a new id. It still names the branch `gone`, so the
  // issue number is all that sets it apart from q1.
  q.id = "q2";
  q.issue = 7;
  ASSERT_TRUE(write_question(ts(), q).has_value());
  start();
  pass();

  EXPECT_TRUE(open("held")) << "a claimed item is not retired for a moved head";
  EXPECT_TRUE(open("debt/y"));
  EXPECT_TRUE(open("advice/z"));
  EXPECT_TRUE(open("hang/5"));
  EXPECT_FALSE(open("moved"));
  EXPECT_FALSE(open("gone"));
  EXPECT_FALSE(open("debt/x"));
  auto retired = heals("retired.work");
  // Heads are cut to 10 characters in the message, and both ends of the move are named.
  EXPECT_EQ(retired["acme/app moved"],
            std::vector<std::string>{fmt::format("its change moved to {}: the item was for {}", new_head.substr(0, 10),
                                                 old_head.substr(0, 10))});
  EXPECT_EQ(retired["acme/app gone"],
            std::vector<std::string>{"its change has no open request: it merged or was closed"});
  EXPECT_EQ(retired["acme/app debt/x"],
            std::vector<std::string>{"its target staging no longer exists (merged or closed)"});
  // The lookups above would add a missing subject to the map, but with an empty list that fails
  // its own check. A size of three therefore means no fourth item was retired.
  EXPECT_EQ(retired.size(), 3u);

  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  read.repo = kRepo;
  read.from = "gone";
  std::vector<events::FeedEvent> events;
  // Events of other kinds may stand in the feed for this branch, so they are skipped. The one left
  // must give the same reason as the heal.
  for (auto& e : events::read_feed_since(*service, read).events)
    if (e.kind == "work_retired") events.push_back(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["why"], "its change has no open request: it merged or was closed");

  auto questions = list_questions(ts());
  ASSERT_TRUE(questions);
  for (const Question& got : *questions) {
    if (got.id == "q1") {
      EXPECT_EQ(got.closed_why, std::optional<std::string>("its change landed"));
    } else if (got.id == "q2") {
      EXPECT_FALSE(got.closed);
    }
  }
}

// Four heads, four outcomes: green with attempts is closed and its steps refunded, green without
// attempts is closed silently, a head without a verdict keeps its item, and so does a green one
// whose claimer was heard lately.
TEST_F(WorkLifeTest, AHeadThatLostItsFailureIsRefundedOnceUnlessItsAgentIsAtWork) {
  add_repo(kRepo);
  pause();  // nothing lands while the test looks
  const std::string green = push_branch(kRepo, "green");
  open_pull(kRepo, "green");
  const std::string quiet = push_branch(kRepo, "quiet");
  open_pull(kRepo, "quiet");
  const std::string unjudged = push_branch(kRepo, "unjudged");
  open_pull(kRepo, "unjudged");
  book("green", green, true, 100);
  book("quiet", quiet, true, 100);
  Work spent = item("green", green);
  spent.attempts = {core::Attempt{1, "agent", std::nullopt, "tried", std::string("bot")},
                    core::Attempt{2, "agent", std::nullopt, "tried", std::string("bot")}};
  const std::string working = push_branch(kRepo, "working");
  open_pull(kRepo, "working");
  book("working", working, true, 100);
  Work at_work = item("working", working);
  at_work.claimed_by = "bot";
  // By the clock set below, this claim is 999'000 seconds old. Its age alone would not protect it;
  // the claimer's call 60 seconds ago does.
  at_work.claimed_at = 1'000;
  for (const Work& w : {spent, item("quiet", quiet), item("unjudged", unjudged), at_work})
    ASSERT_TRUE(write_open_work(ts(), w).has_value());
  // The claimer called a minute ago: its claim is left to it.
  ASSERT_TRUE(store::write_record_compact(ts(), agent_host_key("bot"),
                                          core::AgentSeen{"bot", 1'000, 1'000'000 - 60, 3, "claim", 0, std::nullopt}));
  start();
  *service->work_clock.lock() = [] { return uint64_t{1'000'000}; };
  pass();
  // The second pass has to find nothing left to refund; a repeat would add a second entry to the
  // list checked below.
  pass();

  EXPECT_TRUE(open("working"));
  EXPECT_FALSE(open("green"));
  EXPECT_FALSE(open("quiet"));
  EXPECT_TRUE(open("unjudged"));
  auto refunded = heals("rungs.refunded");
  EXPECT_EQ(refunded["acme/app green"],
            std::vector<std::string>{fmt::format(
                "2 escalation step(s) spent on a failure its head {} no longer has: refunded", green.substr(0, 10))});
  EXPECT_EQ(refunded.size(), 1u) << "an item that spent no rung is closed without a heal";
}

// Calls the escalation step directly with moves made by hand, so no branch is pushed and no pass
// runs. The store holds the items and the red verdicts it reads.
TEST_F(WorkLifeTest, AClaimHeldPastItsRungsTimeMovesTheItemUpItsLadder) {
  add_repo(kRepo);
  start();
  constexpr uint64_t now = 1'000'000;
  *service->work_clock.lock() = [] { return now; };
  ASSERT_TRUE(store::write_record_compact(ts(), agent_host_key("bot"),
                                          core::AgentSeen{"bot", 1, now - 600, 3, "claim", 0, std::nullopt}));
  // One item and the claim on it. `held` is the time, in seconds, that claims already lapsed have
  // used up on this rung; the claim fields describe the one that still stands, if there is one.
  struct Case {
    std::string from;
    std::string state;
    uint64_t held;
    std::optional<std::string> claimer;
    std::optional<uint64_t> claimed_at;
    std::optional<uint64_t> lease;
    std::optional<std::string> summary;  // none: it stays on its rung
  };
  // Minutes are rounded up: 3600 seconds read as 60 min, 3601 as 61. The leased row has the same
  // claimer, heard 600 seconds ago, yet moves up: a call does not extend a claim past its lease.
  // The waiting row has used the same 3600 seconds as the lapsed one and stays, since its move is
  // not red.
  const std::vector<Case> cases{
      {"lapsed", "red", 3600, std::nullopt, std::nullopt, std::nullopt,
       "claims that lapsed held it 60 min and pushed no fix within 60 min"},
      {"fresh", "red", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // The claimer was heard 10 minutes ago: its claim counts from then.
      {"heard", "red", 0, "bot", now - 3600, std::nullopt, std::nullopt},
      {"leased", "red", 0, "bot", now - 3601, 3601, "bot claimed it and pushed no fix within 61 min"},
      {"waiting", "waiting", 3600, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  std::vector<MoveView> moves;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Gives a distinct head of 40 characters for up to ten cases. All of them share their first 8
    // characters and so their config name, which leaves the commit to keep the verdict files
    // apart.
    const std::string head = std::string(39, 'a') + std::to_string(i);
    Work w = item(c.from, head);
    w.held = c.held;
    w.claimed_by = c.claimer;
    w.claimed_at = c.claimed_at;
    w.lease = c.lease;
    ASSERT_TRUE(write_open_work(ts(), w).has_value());
    // The verdict at the head has to be red with a failure in it: an item whose head is green is
    // refunded and closed instead of moving up.
    core::WorkItem red;
    red.check = "lint";
    red.failed = {"lint"};
    book(c.from, head, false, 100, {red});
    MoveView m;
    m.repo = kRepo;
    m.from = c.from;
    m.to = "main";
    m.head = head;
    m.state = c.state;
    moves.push_back(m);
  }
  refund_and_escalate(*service, repo(kRepo), moves);
  for (const Case& c : cases) {
    auto w = read_open_work(ts(), kRepo, c.from);
    ASSERT_TRUE(w && *w) << c.from;
    if (!c.summary) {
      EXPECT_TRUE((*w)->attempts.empty()) << c.from;
      continue;
    }
    ASSERT_EQ((*w)->attempts.size(), 1u) << c.from;
    EXPECT_EQ((*w)->attempts[0].summary, *c.summary);
    // The attempt is charged to the claimer whose time ran out. The lapsed row has no standing
    // claim, so its attempt names no host.
    EXPECT_EQ((*w)->attempts[0].host, c.claimer);
    // Time used on the old rung is cleared and `at` restarts at now, so the next rung gets its
    // whole time. Left at 3600, the item would move up again at once.
    EXPECT_EQ((*w)->held, 0u);
    EXPECT_EQ((*w)->at, now);
    EXPECT_FALSE((*w)->claimed_by) << "the claim does not carry over to the next rung";
  }
}

// An item is stale while the pass can neither retire it nor match it to its head. The table in
// memory says why; the store gets the duration only once that ends.
TEST_F(WorkLifeTest, StaleItemsAreWatchedAndTheirDurationsKept) {
  add_repo(kRepo);
  const std::string old_head = push_branch(kRepo, "feat");
  const std::string new_head = push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  Work w = item("feat", old_head);
  w.claimed_by = "bot";  // kept by the retire step
  ASSERT_TRUE(write_open_work(ts(), w).has_value());
  // Text that does not parse serves two checks: it must stay untouched while the item is stale,
  // and must not keep the first duration from being stored afterwards.
  ASSERT_TRUE(seam::store_write(ts(), kStaleWorkKey, "not json").has_value());
  start();
  pass();
  {
    // Works on a copy of the table, so the checks don't hold its lock and the next pass can take
    // it.
    auto stale = *repo_tables(*service).stale_work.lock();
    ASSERT_EQ(stale.count({kRepo, "feat"}), 1u);
    EXPECT_EQ(stale.at({kRepo, "feat"}).second,
              fmt::format("its branch has moved to {} and the item is still for {}", new_head.substr(0, 10),
                          old_head.substr(0, 10)));
  }
  EXPECT_EQ(read_key(kStaleWorkKey), "not json") << "nothing stopped being stale";
  // Closing the item by hand ends its stale time; the next pass notices it is gone, empties the
  // table and stores one duration.
  ASSERT_TRUE(close_open_work(ts(), kRepo, "feat").has_value());
  pass();
  EXPECT_TRUE(repo_tables(*service).stale_work.lock()->empty());
  auto kept = nlohmann::json::parse(read_key(kStaleWorkKey), nullptr, false);
  ASSERT_TRUE(kept.is_array() && kept.size() == 1u) << read_key(kStaleWorkKey);

  // At most the 50 newest durations are kept, oldest first.
  std::vector<uint64_t> had(48);
  for (uint64_t i = 0; i < had.size(); ++i) had[i] = i;
  // 48 old durations, 0 to 47, and 5 new ones make 53. The three oldest, 0, 1 and 2, are dropped,
  // so the list runs from 3 to 104.
  const auto grown = appended_stale_durations(base::to_json(had), {100, 101, 102, 103, 104});
  ASSERT_EQ(grown.size(), 50u);
  EXPECT_EQ(grown.front(), 3u);
  EXPECT_EQ(grown.back(), 104u);
}

// Whether a verdict settles a recheck depends on its head and its time: 200 is after the request
// at 150 and settles it, 100 is before and does not.
TEST_F(WorkLifeTest, RechecksSettleOnAVerdictBookedSinceAndGiveBackTheirSteps) {
  add_repo(kRepo);
  pause();
  const std::string head = push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  const std::string red_head = push_branch(kRepo, "red");
  open_pull(kRepo, "red");
  book("feat", head, true, 200);
  book("red", red_head, false, 100);
  core::Recheck asked{kRepo, "feat", head, "bot", "flaky", {"lint"}, 150, std::nullopt, std::nullopt};
  // Same branch and same time, but no verdict exists for this head, so it has to stay open beside
  // the one that settles.
  core::Recheck other_head = asked;
  other_head.head = std::string(40, 'a');
  ASSERT_TRUE(write_rechecks(ts(), kRepo, "feat", {asked, other_head}).has_value());
  // A recheck asked after the red verdict was booked is not settled by it.
  core::Recheck after_red{kRepo, "red", red_head, "bot", "flaky", {"lint"}, 150, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_rechecks(ts(), kRepo, "red", {after_red}).has_value());
  // The item's own head has no verdict, so it is not closed as green, and the claim keeps it from
  // being retired for a moved head. It must survive the pass for its attempts to be looked at.
  Work w = item("feat", std::string(40, 'b'), core::WorkKind::rebase);
  w.claimed_by = "bot";
  // One attempt pushed the head that turns green on recheck, the other a different commit. Only
  // the first is given back.
  w.attempts = {core::Attempt{1, "agent", head, "pushed", std::string("bot")},
                core::Attempt{2, "agent", std::string(40, 'c'), "pushed", std::string("bot")}};
  ASSERT_TRUE(write_open_work(ts(), w).has_value());
  start();
  pass();

  auto feat = read_recheck(ts(), recheck_file_key(kRepo, "feat"));
  ASSERT_TRUE(feat && *feat && (*feat)->size() == 2u);
  EXPECT_EQ((**feat)[0].outcome, std::optional<std::string>("green"));
  EXPECT_TRUE((**feat)[0].settled);
  EXPECT_FALSE((**feat)[1].outcome) << "a recheck of another head stays";
  auto red = read_recheck(ts(), recheck_file_key(kRepo, "red"));
  ASSERT_TRUE(red && *red);
  EXPECT_FALSE((**red)[0].outcome);
  auto work = read_open_work(ts(), kRepo, "feat");
  ASSERT_TRUE(work && *work);
  ASSERT_EQ((*work)->attempts.size(), 1u);
  EXPECT_EQ((*work)->attempts[0].pushed, std::optional<std::string>(std::string(40, 'c')));
}

// Of the head's verdicts booked since the request, a green one settles it
// green even when a later one is red: it passed once at that head.
TEST_F(WorkLifeTest, ARecheckSettlesGreenOnAnyGreenVerdictSinceItWasAsked) {
  add_repo(kRepo);
  pause();
  const std::string head = push_branch(kRepo, "flaky");
  open_pull(kRepo, "flaky");
  book("flaky", head, true, 200);
  // Written by hand because `book` would use the same config name for this head and overwrite the
  // green verdict. `green` is left unset, which makes this one red.
  MoveVerdict later;
  later.repo = kRepo;
  later.from = "flaky";
  later.to = "main";
  later.head = head;
  later.commit = head;
  later.config = "other";
  later.at = 300;
  ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(kRepo, head, "other"), core::write_move_verdict(later)));
  core::Recheck asked{kRepo, "flaky", head, "bot", "flaky", {"lint"}, 150, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_rechecks(ts(), kRepo, "flaky", {asked}).has_value());
  start();
  pass();
  auto list = read_rechecks(ts(), kRepo, "flaky");
  ASSERT_TRUE(list && *list && (*list)->size() == 1u);
  EXPECT_EQ((**list)[0].outcome, std::optional<std::string>("green"));
}

// What a recheck is refused for once the asker owns the change: a move that
// is not red, and a red head an operator cancelled.
TEST_F(WorkLifeTest, ARecheckIsRefusedForAMoveNotRedOrHeldByAnOperatorAtItsHead) {
  add_repo(kRepo);
  const std::string head(40, 'a'), red_head(40, 'b');
  for (const char* from : {"feat", "red"}) ASSERT_TRUE(write_move_author(ts(), kRepo, from, "ann", 1).has_value());
  start();
  auto move = [](std::string from, std::string head, std::string state) {
    MoveView m;
    m.repo = kRepo;
    m.from = std::move(from);
    m.to = "main";
    m.head = std::move(head);
    m.state = std::move(state);
    return m;
  };
  MoveView theirs = move("theirs", std::string(40, 'c'), "queued");
  theirs.author_id = 42;  // no owner record: the holder of the author's forge claim owns it
  ASSERT_TRUE(put_forge_claim(ts(), "cy", ForgeClaim{"github:42", "cy-login", 42, false, 1}));
  (*service->moves.lock())[kRepo] = {move("feat", head, "green"), move("red", red_head, "red"), theirs};
  // The hold is kept with the head it was made at, and here that is the head of the move; the
  // refusal says that pushing a new head gets past it.
  service->held.lock()->insert_or_assign(RepoBranch{kRepo, "red"}, red_head);
  // The pairs also fix the order of the checks. Bob is told the change is not his, not that it was
  // cancelled, and dan learns nothing of the queued state: ownership comes first.
  const struct {
    std::string from, who;
    std::string says;
  } cases[] = {
      {"red", "bob", "red is not your change: its owner asks for a rejudge (or the repo's owner, with `rejudge`)"},
      {"red", "ann", "red was cancelled by an operator at this head: push a new head, or ask the operator to `rejudge`"},
      {"feat", "ann", "feat is green, not red"},
      {"theirs", "dan", "theirs is not your change: its owner asks for a rejudge (or the repo's owner, with `rejudge`)"},
      {"theirs", "cy", "theirs is queued, not red"},
  };
  for (const auto& c : cases) {
    auto asked = ask_recheck(*service, c.who, c.who, kRepo, c.from, "flaky");
    ASSERT_FALSE(asked) << c.from;
    EXPECT_EQ(asked.error().to_string(), c.says);
  }
  // Nothing refused was written.
  EXPECT_FALSE(*read_rechecks(ts(), kRepo, "red"));
  EXPECT_FALSE(*read_rechecks(ts(), kRepo, "feat"));
}

// Whose change it is: the member who claimed the author's forge account
// when there is one (an agent's token counts as its member's), else the
// recorded owner. An accepted recheck forgets the head's verdict, keeps the
// trimmed reason and is accepted again only at a new head.
TEST_F(WorkLifeTest, ARecheckIsAcceptedOnceAHeadForTheOwnerOrTheClaimantOfTheAuthor) {
  add_repo(kRepo);
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd');
  // `split` has ann as its recorded owner, but its author's account 43 is claimed by dee. The
  // claim wins, so ann is refused there.
  for (const char* from : {"mine", "split"}) ASSERT_TRUE(write_move_author(ts(), kRepo, from, "ann", 1).has_value());
  ASSERT_TRUE(put_forge_claim(ts(), "cy", ForgeClaim{"github:42", "cy-login", 42, false, 1}));
  ASSERT_TRUE(put_forge_claim(ts(), "dee", ForgeClaim{"github:43", "dee-login", 43, false, 1}));
  MoveVerdict v;
  v.repo = kRepo;
  v.from = "mine";
  v.to = "main";
  v.head = a;
  v.commit = a;
  v.config = "cfg";
  // The accepted recheck names both checks of this verdict, the green one too. `claimed` has no
  // verdict at its head, so its list comes back empty.
  v.checks = {{"unit", "red"}, {"lint", "green"}};
  v.reds = {"unit"};
  v.at = 10;
  ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(kRepo, a, "cfg"), core::write_move_verdict(v)));
  start();
  auto red = [](std::string from, std::string head, std::optional<uint64_t> author) {
    MoveView m;
    m.repo = kRepo;
    m.from = std::move(from);
    m.to = "main";
    m.head = std::move(head);
    m.state = "red";
    m.author_id = author;
    return m;
  };
  (*service->moves.lock())[kRepo] = {red("mine", a, std::nullopt), red("claimed", b, 42), red("split", c, 43)};
  const struct {
    // `who` is the caller and `member` the person it acts for. Ownership goes by the member:
    // cy-agent is accepted when acting for cy and refused when acting for itself.
    std::string from, who, member;
    std::optional<std::vector<std::string>> checks;  // none: refused with `says`
    std::string says;
  } cases[] = {
      {"mine", "ann", "ann", std::vector<std::string>{"unit", "lint"}, ""},
      {"claimed", "cy-agent", "cy", std::vector<std::string>{}, ""},
      {"claimed", "cy-agent", "cy-agent", std::nullopt,
       "claimed is not your change: its owner asks for a rejudge (or the repo's owner, with `rejudge`)"},
      {"split", "ann", "ann", std::nullopt,
       "split is not your change: its owner asks for a rejudge (or the repo's owner, with `rejudge`)"},
      {"mine", "ann", "ann", std::nullopt,
       "a rejudge of mine at aaaaaaaaaa was asked once already (flaky runner): push a new head, or ask the repo's "
       "owner"},
  };
  // The rows run in order and share the store: the last one is refused because the first was
  // accepted at the same head.
  for (const auto& k : cases) {
    // The spaces and the newline around the reason must be gone both in the stored recheck and in
    // the refusal that quotes it.
    auto asked = ask_recheck(*service, k.who, k.member, kRepo, k.from, "  flaky runner\n");
    if (!k.checks) {
      ASSERT_FALSE(asked) << k.from << " " << k.member;
      EXPECT_EQ(asked.error().to_string(), k.says);
      continue;
    }
    ASSERT_TRUE(asked) << k.from << ": " << asked.error().to_string();
    EXPECT_EQ((*asked)["checks"], nlohmann::json(*k.checks)) << k.from;
    EXPECT_EQ((*asked)["asked"], true);
  }
  auto mine = read_rechecks(ts(), kRepo, "mine");
  ASSERT_TRUE(mine && *mine && (*mine)->size() == 1u);
  EXPECT_EQ((**mine)[0].reason, "flaky runner");
  EXPECT_EQ((**mine)[0].who, "ann");
  EXPECT_EQ((**mine)[0].head, a);
  EXPECT_FALSE((**mine)[0].outcome);
  // With the verdict gone the head counts as not judged yet, which is what lets it be judged
  // again.
  EXPECT_FALSE(*verdict_for_head(ts(), kRepo, a)) << "the verdict at the head is forgotten";
  EXPECT_FALSE(*read_rechecks(ts(), kRepo, "split"));

  // A push: the new head may be rechecked once more.
  (*service->moves.lock())[kRepo].edit()[0].head = d;
  ASSERT_TRUE(ask_recheck(*service, "ann", "ann", kRepo, "mine", "again"));
  mine = read_rechecks(ts(), kRepo, "mine");
  // The earlier recheck stays in the list and the new one is appended, so what was asked at head
  // `a` remains on record.
  ASSERT_TRUE(mine && *mine && (*mine)->size() == 2u);
  EXPECT_EQ((**mine)[1].head, d);
}

TEST_F(WorkLifeTest, APinMadeOutsideTheSnapshotThatNoJobHoldsIsPrunedOnce) {
  Remote& r = add_repo(kRepo);
  // A commit no change and no job holds, and a change to judge.
  const std::string loose = push_branch(kRepo, "loose");
  // The open change gives the next pass something to judge; without it the hook set below would
  // have no moment to run.
  push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  start();
  pass();
  const auto mirror = repo_mirror_path(*service, kRepo);
  // The first pass must have brought the commit into the mirror, since `update-ref` refuses to
  // point a ref at an object that is not there.
  ASSERT_TRUE(testing::run_git_in(mirror, {"cat-file", "-e", loose}).ok());
  const std::string main = r.work.rev("main");
  // A pin is a ref named after the commit it holds. `rev-parse --verify -q` fails quietly when the
  // ref is missing, so the exit status answers the question.
  const auto has = [&](const std::string& c) {
    return testing::run_git_in(mirror, {"rev-parse", "--verify", "-q", "refs/halvorix/b/" + c}).ok();
  };
  // A pin that stood when the pass read the mirror's refs stays; one made
  // while the pass judged, not through its snapshot, goes.
  testing::run_git_in(mirror, {"update-ref", "refs/halvorix/b/" + main, main});
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view) {
    testing::run_git_in(mirror, {"update-ref", "refs/halvorix/b/" + loose, loose});
  };
  pass();
  *repo_tables(*service).before_judging.lock() = nullptr;
  EXPECT_FALSE(has(loose));
  EXPECT_TRUE(has(main));
  pass();
  EXPECT_TRUE(has(main));
  // The loose pin was removed during a pass without a heal being written for it.
  EXPECT_TRUE(heals("prune.refs").empty());

  // No snapshot: nothing is pruned. A repo never cloned: nothing at all.
  testing::run_git_in(mirror, {"update-ref", "refs/halvorix/b/" + loose, loose});
  // Without the snapshot, pins that stood before cannot be told from new ones, so the loose pin
  // has to stay.
  service->mirror_refs.lock()->erase(kRepo);
  prune_program_refs(*service, repo(kRepo));
  EXPECT_TRUE(has(loose));
  // Only the repo's record is made, so there is no mirror directory to run git in; the call has to
  // return without writing a heal.
  auto never = new_repo("acme/never");
  ASSERT_TRUE(never);
  prune_program_refs(*service, *never);
  EXPECT_TRUE(heals("prune.refs").empty());
}

TEST_F(WorkLifeTest, TheBranchJobCacheKeepsTheBranchesOfMovesAndOtherRepos) {
  add_repo(kRepo);
  push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  start();
  // `went` has no open change, so the pass drops its entry. The same branch name under another
  // repo must stay, because a pass clears only entries of its own repo.
  for (const char* branch : {"feat", "went"}) (*service->trails.lock())[{kRepo, branch}] = {"1 started"};
  (*service->trails.lock())[{"acme/other", "went"}] = {"1 started"};
  pass();
  auto trails = *service->trails.lock();
  EXPECT_TRUE(trails.contains({kRepo, "feat"}));
  EXPECT_FALSE(trails.contains({kRepo, "went"}));
  EXPECT_TRUE(trails.contains({"acme/other", "went"}));
}

TEST_F(WorkLifeTest, DriftIsAdvisedOnceAndAConfigBranchEveryTargetHoldsIsRetired) {
  Remote& r = add_repo(kRepo);
  // The config branch holds main's file with one byte more, and a file
  // only it has.
  r.work.git({"checkout", "-q", "-B", "ci-config", "main"});
  // Only YAML files directly under .ci count as drift. The one in .ci/sub and the text file are
  // missing from main as well, yet neither is named in the advice, nor do they later stop the
  // branch from being retired.
  r.work.commit_files({{".ci/default.yaml", std::string(repo_pass_test::kBranchFile) + "\n"},
                       {".ci/extra.yaml", std::string("to: main\n")},
                       {".ci/sub/deep.yaml", std::string("to: main\n")},
                       {".ci/notes.txt", std::string("x\n")}},
                      "config");
  r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/ci-config"});
  gh.set_branch(kRepo, "ci-config", r.work.rev("ci-config"));
  r.work.git({"checkout", "-q", "main"});
  read_config_from(kRepo, "ci-config");
  start();
  pass();
  auto advice = read_open_work(ts(), kRepo, kConfigDriftKey);
  ASSERT_TRUE(advice && *advice);
  ASSERT_EQ((*advice)->items.size(), 1u);
  EXPECT_EQ((*advice)->items[0].changed, (std::vector<std::string>{".ci/default.yaml", ".ci/extra.yaml"}));
  EXPECT_EQ((*advice)->kind, core::WorkKind::advice);
  // The advice item is addressed to the config branch, not to a target of changes.
  EXPECT_EQ((*advice)->to, "ci-config");
  EXPECT_NE((*advice)->items[0].excerpt.find(
                "acme/app: the branch files Halvorix reads (ci-config branch) differ from the .ci/ in main: "
                ".ci/default.yaml, .ci/extra.yaml. Changes are checked against the ci-config branch's files"),
            std::string::npos)
      << (*advice)->items[0].excerpt;
  EXPECT_EQ(repo_tables(*service).config_drift_items.lock()->at(kRepo).size(), 1u);
  // The same drift again writes nothing.
  const std::string written = read_key(open_work_key(kRepo, kConfigDriftKey));
  pass();
  // The stored text is compared whole, so even a fresh timestamp on unchanged advice would fail.
  EXPECT_EQ(read_key(open_work_key(kRepo, kConfigDriftKey)), written);
  EXPECT_EQ(repo(kRepo).config, ConfigSource::branch);
  EXPECT_TRUE(heals("config.retired").empty());

  // Main takes the config branch's files: the branch is retired, once, and
  // the advice withdrawn.
  r.work.git({"checkout", "-q", "main"});
  // Checking out paths from another branch also stages them, so the commit below needs no `git
  // add`.
  r.work.git({"checkout", "ci-config", "--", ".ci/default.yaml", ".ci/extra.yaml"});
  r.work.git({"commit", "-q", "-m", "take the config"});
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch(kRepo, "main", r.work.rev("main"));
  pass();
  const Repo after = repo(kRepo);
  EXPECT_EQ(after.config, ConfigSource::target);
  ASSERT_TRUE(after.retired);
  EXPECT_EQ(after.retired->branch, "ci-config");
  // The tip is recorded with the branch name, so the record says which state of the branch was
  // found to be on its targets.
  EXPECT_EQ(after.retired->tip, r.work.rev("ci-config"));
  EXPECT_EQ(after.retired->targets, std::vector<std::string>{"main"});
  // This pass reads the repo with its config already set to target. It must not retire the branch
  // again, which the single detail below confirms.
  pass();
  auto retired = heals("config.retired");
  EXPECT_EQ(retired["acme/app"],
            std::vector<std::string>{"every file on ci-config is on its target (main): branch files are read from "
                                     "each target from now on, and ci-config is no longer read"});
  auto gone = read_open_work(ts(), kRepo, kConfigDriftKey);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(repo_tables(*service).config_drift_items.lock()->contains(kRepo));
}

// A request that vanishes may have been merged or just closed, and the forge's state here is
// "closed" for both. What decides is whether the head is in the target.
TEST_F(WorkLifeTest, AChangeMergedByHandIsFollowedUntilItsHeadIsInItsTarget) {
  Remote& r = add_repo(kRepo);
  const std::string head = push_branch(kRepo, "byhand");
  const uint64_t merged = open_pull(kRepo, "byhand");
  const std::string closed_head = push_branch(kRepo, "closed");
  const uint64_t closed = open_pull(kRepo, "closed");
  start();
  pass();
  for (uint64_t n : {merged, closed}) {
    // The pull is copied, changed and added again under its number, which replaces the open one in
    // the fake.
    auto p = *gh.pull(kRepo, n);
    p.state = "closed";
    gh.add_pull(kRepo, p);
  }
  pass();
  {
    auto followed = *repo_tables(*service).followed_changes.lock();
    ASSERT_EQ(followed[kRepo].size(), 2u) << "both vanished; neither is in main yet";
  }
  merge_by_hand(r, "byhand");
  pass();
  auto list = read_followed(ts(), kRepo);
  // The stored list holds changes whose head has reached the target; the table in memory holds
  // those still waited for. One pass moves `byhand` from the second to the first.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].from, "byhand");
  EXPECT_EQ((*list)[0].number, merged);
  EXPECT_EQ((*list)[0].head, head);
  auto followed = *repo_tables(*service).followed_changes.lock();
  ASSERT_EQ(followed[kRepo].size(), 1u);
  // The closed change never landed, so it is still followed after the pass that settled the other.
  EXPECT_EQ(followed[kRepo][0].change.head(), closed_head);
}

// A shadow repo follows a change merged by hand too, but opens no change on
// the forge for commits its branch took after the merge.
TEST_F(WorkLifeTest, AShadowRepoOpensNothingForABranchFollowedAfterItsMerge) {
  Remote& r = add_repo(kRepo);
  // Saved before the service starts, so the first pass already sees a shadow repo.
  Repo shadow = repo(kRepo);
  shadow.shadow = true;
  ASSERT_TRUE(save_repo(ts(), shadow, std::nullopt).has_value());
  push_branch(kRepo, "byhand");
  const uint64_t merged = open_pull(kRepo, "byhand");
  start();
  pass();
  auto p = *gh.pull(kRepo, merged);
  p.state = "closed";
  gh.add_pull(kRepo, p);
  // Closed and merged before the next pass, so a single pass both misses the request and finds the
  // head in main.
  merge_by_hand(r, "byhand");
  pass();
  auto list = read_followed(ts(), kRepo);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The branch takes a commit after its merge.
  r.work.git({"checkout", "-q", "byhand"});
  // The branch now has a commit that main lacks, which is the situation in which a followed branch
  // could call for a new change.
  r.work.commit_files({{"later.txt", std::string("later\n")}}, "after the merge");
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/byhand"});
  gh.set_branch(kRepo, "byhand", r.work.rev("byhand"));
  r.work.git({"checkout", "-q", "main"});
  pass();
  // A second pass, in case the first only notes the new commit and a later one would act on it.
  pass();
  // The request set up by the test goes into the fake without a POST, so the count has to be
  // exactly zero.
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 0u);
  EXPECT_TRUE(heals("followed.opened").empty());
}

// Two waits are kept apart: `change` gets a sample when a pass first takes the change in, `head`
// only once a verdict for that branch's head exists.
TEST_F(WorkLifeTest, TheWaitsBeforeAPassTookAChangeInAreKept) {
  add_repo(kRepo);
  const std::string head = push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  start();
  pass();
  const auto samples = events::read_seen_samples(*service, kRepo);
  ASSERT_EQ(samples.change.size(), 1u) << read_key(events::seen_file_key(kRepo));
  // Taken in right after it was opened, so the wait has to be under a minute; a larger value would
  // mean it was counted from the wrong moment.
  EXPECT_LT(samples.change[0], 60u);
  EXPECT_TRUE(samples.head.empty());
  pass();
  EXPECT_EQ(events::read_seen_samples(*service, kRepo).change.size(), 1u) << "a change is taken in once";
  // A verdict on another branch does not judge the head.
  book("other", head, true, 100);
  pass();
  EXPECT_TRUE(events::read_seen_samples(*service, kRepo).head.empty());
}

}  // namespace
}  // namespace halvorix::daemon
