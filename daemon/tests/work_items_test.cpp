// Work items for authors and agents: the ladder an item climbs (with the
// work clock walked by the test), raising an item once per head, the
// attempts a push carries, the backlog's judgements and listing, a person's
// interventions and the work waiting for an agent.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/train/raise_work.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/interventions.hpp"
#include "daemon/service/work/judgements.hpp"
#include "core/check_output.hpp"
#include "daemon/service/work/raise.hpp"
#include "daemon/service/work/red_tests.hpp"
#include "daemon/service/work/waiting.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::work_items_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Twenty characters long, so the texts that shorten a head to its first ten can be told from those
// that keep it whole.
constexpr std::string_view kHeadA = "a1a1a1a1a1a1a1a1a1a1";
constexpr std::string_view kHeadB = "0123456789abcdef0123";

// Runs the service with two parts replaced: its work clock, which reads `clock`, and its hook
// notice queue, which only notes the event's name. A test moves time by storing into `clock` and
// makes queueing fail through `refuse_notices`.
class WorkItemsTest : public events_test::EventsTest {
 protected:
  // The base set-up comes first, since the clock and the hooks are put into the service it leaves
  // behind. The clock function reads `clock` at each call, so a later store is seen at once.
  void SetUp() override {
    EventsTest::SetUp();
    *service->work_clock.lock() = [this] { return clock.load(); };
    events::EventsHooks hooks;
    // The name is noted before the refusal, so `notices` also holds the notices that were turned
    // down.
    hooks.queue_hook_notice = [this](TenantService&, const events::HookNotice& n, uint64_t) -> Status {
      notices.push_back(n.event);
      if (refuse_notices) return fail("the outbox is full");
      return {};
    };
    events::set_events_hooks(*service, std::move(hooks));
  }

  // A registered repo whose mirror's main carries this repo file.
  void repo_with_file(std::string_view name, std::string_view repo_yaml) {
    // Registers the repo, makes a bare mirror where the service looks for it, then commits the
    // file in a separate clone-like folder and pushes it there. That folder stays at home /
    // "work", so a test can commit and push a second version. A failed ASSERT leaves this helper
    // only, not the test that called it.
    add_repo(name);
    const fs::path mirror = repo_mirror_path(*service, name);
    fs::create_directories(mirror.parent_path());
    ASSERT_TRUE(zazo::run_git(mirror.parent_path(), {"init", "-q", "--bare", "-b", "main", mirror.string()}));
    const fs::path work = home / "work";
    ASSERT_TRUE(zazo::run_git(home, {"init", "-q", "-b", "main", work.string()}));
    fs::create_directories(work / ".ci");
    std::ofstream(work / ".ci" / "repo.yaml") << repo_yaml;
    ASSERT_TRUE(zazo::run_git(work, {"add", "."}));
    // Name and email are given on the command line so that the commit does not depend on the git
    // settings of the machine.
    ASSERT_TRUE(zazo::run_git(work, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "c"}));
    ASSERT_TRUE(zazo::run_git(work, {"push", "-q", mirror.string(), "main"}));
  }

  // A move as the service lists it.
  static MoveView move(std::string repo, std::string from, std::string state, std::optional<std::string> head,
                       std::string to = "main") {
    MoveView m;
    m.repo = std::move(repo);
    m.from = std::move(from);
    m.to = std::move(to);
    m.state = std::move(state);
    m.head = std::move(head);
    return m;
  }

  // A fix item with one failing check, red at `head`. Its attempts are numbered from 1, and their
  // count decides how far up its ladder the item stands: with a ladder of three, `attempts` 3 is a
  // spent one. Tests that care about age overwrite `at`.
  Work red(std::string repo, std::string from, std::string_view head, size_t attempts = 0) {
    Work w;
    w.kind = core::WorkKind::fix;
    w.repo = std::move(repo);
    w.from = std::move(from);
    w.to = "main";
    w.head = std::string(head);
    core::WorkItem item;
    item.check = "test";
    item.repro = "make test";
    item.failed = {"t1"};
    w.items = {item};
    for (size_t i = 0; i < attempts; ++i) w.attempts.push_back(core::Attempt{uint32_t(i + 1), "fix", std::nullopt, "tried", "bot"});
    w.at = 100;
    return w;
  }

  // Reads from the beginning without waiting, so it gives the events published up to now, oldest
  // first.
  std::vector<events::FeedEvent> feed() {
    events::FeedRead read;
    read.since = 0;
    read.wait = 0;
    return events::read_feed_since(*service, read).events;
  }

  std::atomic<uint64_t> clock{1'700'000'000};
  std::vector<std::string> notices;
  bool refuse_notices = false;
};

// A repo file that does not read leaves the default ladder and is said to
// be not believed, for its target, until a read finds it sound again.
TEST_F(WorkItemsTest, ARepoFileThatDoesNotReadIsDoubtedUntilItReadsAgain) {
  // The bracket is never closed, so the text is not valid YAML.
  repo_with_file("acme/app", "ladder: [\n");
  const Work w = red("acme/app", "fix-1", kHeadA);
  // Builds the alarms report anew at each call, so every expectation sees the state of that
  // moment.
  const auto doubted = [&]() -> std::optional<Alarm> {
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "repo.config") return a;
    return std::nullopt;
  };
  // Asking for alarms does not read the repo file itself; the doubt is raised by the
  // ladder_for_item call below.
  EXPECT_FALSE(doubted()) << "not before a read";
  const auto defaults = ladder_for_item(*service, w);
  ASSERT_TRUE(doubted());
  EXPECT_EQ(doubted()->subject, "acme/app");
  EXPECT_TRUE(doubted()->detail.starts_with(
      ".ci/repo.yaml for moves into main is not believed (the default ladders stand): "))
      << doubted()->detail;
  // The folder repo_with_file left behind still tracks the file, so `commit -qam` picks up the
  // change and the push moves the mirror's main forward.
  const fs::path work = home / "work";
  std::ofstream(work / ".ci" / "repo.yaml") << "ladder:\n  red: [fix, owner]\n";
  ASSERT_TRUE(zazo::run_git(work, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qam", "d"}));
  ASSERT_TRUE(zazo::run_git(work, {"push", "-q", repo_mirror_path(*service, "acme/app").string(), "main"}));
  // This read must come before the next check: it is what finds the file sound and takes the alarm
  // back. Two steps also show that the file's ladder, not the default one of three, is in use.
  EXPECT_EQ(ladder_for_item(*service, w).size(), 2u);
  EXPECT_FALSE(doubted());
  EXPECT_FALSE(defaults.empty());
}

TEST_F(WorkItemsTest, ARedClimbsTheLadderItsRepoFileSets) {
  // Only the red ladder is set here, so a conflict still climbs the default one, which the end of
  // this test relies on.
  repo_with_file("acme/app", "ladder:\n  red: [fix, owner]\n");
  Work w = red("acme/app", "fix-1", kHeadA);
  auto ladder = ladder_for_item(*service, w);
  ASSERT_EQ(ladder.size(), 2u);
  EXPECT_EQ(ladder[1].name, "owner");

  // The first push of a still red head takes the first rung, the next the second.
  auto first = attempts_after_push(*service, w, false, kHeadB);
  // With no attempt behind it the item takes step one, `fix`. The summary shortens the pushed head
  // to ten characters, while `pushed` keeps all twenty.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].prompt, "fix");
  EXPECT_EQ(first[0].summary, "its author pushed 0123456789: still red");
  EXPECT_EQ(first[0].pushed, std::string(kHeadB));
  w.attempts = first;
  // One attempt is recorded, so this push takes the step at index 1, `owner`. A head shorter than
  // ten characters is shown whole.
  auto second = attempts_after_push(*service, w, false, "c0ffee");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].prompt, "owner");
  EXPECT_EQ(second[1].summary, "its author pushed c0ffee: still red");
  // A spent ladder begins afresh; a conflict on a fix item counts nothing.
  w.attempts = second;
  // Two attempts on a ladder of two leave no step to take, so the list comes back empty and the
  // next red starts at step one.
  EXPECT_TRUE(attempts_after_push(*service, w, false, "d00d").empty());
  w.attempts = first;
  // The third argument says that the new head is in conflict. The attempts of a fix item come back
  // as they were, because a conflict tells nothing about whether the red was mended.
  EXPECT_EQ(attempts_after_push(*service, w, true, "d00d"), first);
  // The same head, or a pushed fix, has no next step; no work has none.
  EXPECT_EQ(attempts_after_push(*service, w, false, kHeadA), first);
  // Without an earlier item there is nothing to carry over, so the list is empty.
  EXPECT_TRUE(attempts_after_push(*service, std::nullopt, false, kHeadB).empty());
  // The copy keeps its one attempt, so the push takes the second step of the conflict ladder.
  Work conflict = w;
  conflict.kind = core::WorkKind::rebase;
  auto rebased = attempts_after_push(*service, conflict, true, kHeadB);
  ASSERT_EQ(rebased.size(), 2u);
  EXPECT_EQ(rebased[1].prompt, "rebase");  // the default conflict ladder
  EXPECT_EQ(rebased[1].summary, "its author pushed 0123456789: still in conflict");
}

TEST_F(WorkItemsTest, AnItemIsRaisedOncePerHeadAndItsNoticeFollowsTheLadder) {
  add_repo("acme/app");  // without a repo file: the default red ladder
  // Three attempts use up the default ladder of three, so the item is raised as the owner's.
  Work w = red("acme/app", "fix-1", kHeadA, 3);
  ASSERT_TRUE(write_open_work(ts(), w));
  // The stored item is for another head than the one named here, so nothing is announced.
  raise_work_item(*service, "acme/app", "fix-1", "other-head", 7, std::nullopt, std::nullopt);
  EXPECT_TRUE(feed().empty());
  raise_work_item(*service, "acme/app", "fix-1", kHeadA, 7, std::string("ann"), 42);
  // The same item at the same head a second time: the feed keeps one event and `notices` one name.
  raise_work_item(*service, "acme/app", "fix-1", kHeadA, 7, std::string("ann"), 42);
  auto events = feed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "work_item");
  EXPECT_EQ(events[0].state, "raised");
  EXPECT_EQ(events[0].detail, "red on test: all 3 escalation steps are used up; the repo's owner has it");
  EXPECT_EQ(events[0].data["author"], "ann");
  EXPECT_EQ(events[0].data["author_id"], 42);
  // Past the last step the item is the owner's, and the event says so in its data as well as in
  // its text.
  EXPECT_EQ(events[0].data["rung"]["owner"], true);
  EXPECT_TRUE(events[0].data["text"].get<std::string>().starts_with(
      "acme/app #7 fix-1: red on test: all 3 escalation steps"))
      << events[0].data["text"];
  EXPECT_EQ(notices, std::vector<std::string>{"ladder.exhausted"});

  // Two steps handed back: the item is on the ladder again.
  w.from = "fix-2";
  // Handed back steps are taken off the attempts: 3 - 2 = 1 step spent, so the item stands on step
  // 2 of 3 and its notice is `work.item` instead of `ladder.exhausted`.
  w.handed_back = 2;
  ASSERT_TRUE(write_open_work(ts(), w));
  raise_work_item(*service, "acme/app", "fix-2", kHeadA, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(notices.back(), "work.item");
  EXPECT_EQ(feed().back().detail, "red on test: escalation step 2 of 3 (`fix`), back to its author");

  // Advice has no ladder; a notice that cannot be queued is a failed heal.
  w.from = "tips";
  w.kind = core::WorkKind::advice;
  refuse_notices = true;
  // A fresh log, so that the one failure expected below can come only from the refused notice.
  service->heals = std::make_shared<HealLog>();
  ASSERT_TRUE(write_open_work(ts(), w));
  raise_work_item(*service, "acme/app", "tips", kHeadA, std::nullopt, std::nullopt, std::nullopt);
  // With no steps at all the ladder counts as used up. The name is here although the queue refused
  // it, since the stub notes it first.
  EXPECT_EQ(notices.back(), "ladder.exhausted");
  // A failed heal is kept in memory, never in the heal log.
  const auto heals = failed_heals(*service->heals, ts(), core::now_unix_secs());
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].kind, "hook.queue");
  EXPECT_EQ(heals[0].detail, "the outbox is full");
}

TEST_F(WorkItemsTest, BacklogJudgements) {
  // Hides the fixture's helper of the same name: it fixes the repo and gives each move a reason,
  // which the superseded case expects to find in its text.
  auto move = [](std::string from, std::string state, std::optional<std::string> head, std::string to = "main") {
    MoveView m = WorkItemsTest::move("acme/app", std::move(from), std::move(state), std::move(head), std::move(to));
    m.why = "#9 carries it";
    return m;
  };
  Work w = red("acme/app", "a", kHeadA);
  // No repository stands at this path, so git cannot say whether a head has landed and the
  // judgement rests on the move and the request flag alone.
  const fs::path nowhere = home / "no-mirror";
  // An empty `move` is passed on as a null pointer. An empty `why` means the item stays in the
  // backlog; a text is the reason it is taken out.
  struct Case {
    const char* name;
    Work work;
    std::optional<MoveView> move;
    std::optional<std::string> why;
  };
  Work rebase = w;
  // A rebase item is settled by a head that merges, even if its checks have not passed yet, which
  // is why `queued` is enough for it and the fix item's case uses `green`.
  rebase.kind = core::WorkKind::rebase;
  Work claimed = w;
  // Claimed work and work that is `us` stay even when the branch is gone; both cases below use the
  // very move that takes an unclaimed item out.
  claimed.claimed_by = "bot";
  Work ours = w;
  ours.whose = core::Whose::us;
  const std::vector<Case> cases = {
      {"green at a new head", w, move("a", "green", std::string(kHeadB)),
       "its change moved to 0123456789, and its checks pass: the failure at a1a1a1a1a1 is gone"},
      {"still red at a new head", w, move("a", "red", std::string(kHeadB)), std::nullopt},
      {"a conflict that merges now", rebase, move("a", "queued", std::string(kHeadB)),
       "its change moved to 0123456789, which merges: the conflict of a1a1a1a1a1 is gone"},
      {"a conflict still", rebase, move("a", "conflict", std::string(kHeadB)), std::nullopt},
      {"landed", w, move("a", "landed", std::string(kHeadA)), "its change merged (a1a1a1a1a1 is in main)"},
      {"superseded", w, move("a", "superseded", std::nullopt), "another change covers it: #9 carries it"},
      {"gone", w, move("a", "gone", std::nullopt), "its branch is gone from the forge"},
      {"claimed", claimed, move("a", "gone", std::nullopt), std::nullopt},
      {"ours", ours, move("a", "gone", std::nullopt), std::nullopt},
      {"no move, no request, git cannot tell", w, std::nullopt,
       "its change was closed: no request is open from its branch"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_backlog_item(c.work, c.move ? &*c.move : nullptr, false, nowhere), c.why) << c.name;
  // With the request flag true the same item without a move is kept; with false, in the last case
  // above, it was judged closed.
  EXPECT_EQ(judge_backlog_item(w, nullptr, true, nowhere), std::nullopt);

  // Value order: a work blocking its own change and two stacked on it comes
  // first; two that block one change each go oldest first.
  Work old_one = red("acme/app", "b", "h-b");
  old_one.at = 50;
  Work young = red("acme/app", "c", "h-c");
  young.at = 60;
  Work stack = red("acme/app", "d", "h-d");
  stack.at = 90;
  std::vector<MoveView> moves = {move("b", "red", "h-b"), move("c", "red", "h-c"), move("d", "red", "h-d"),
                                 move("e", "queued", "h-e", "d"), move("f", "queued", "h-f", "e"),
                                 move("g", "landed", "h-g", "d")};
  // Counts d itself, e that targets d, and f that targets e. The move g targets d as well but has
  // landed, so it waits for nothing: 3, not 4.
  EXPECT_EQ(blocked_count(stack, moves), 3u);
  std::vector<Work> works = {young, stack, old_one};
  // d comes first with 3 blocked although it is the youngest at 90. b and c block one each, so age
  // decides: 50 before 60.
  backlog_order(works, moves);
  EXPECT_EQ(works[0].from, "d");
  EXPECT_EQ(works[1].from, "b");
  EXPECT_EQ(works[2].from, "c");

  // An item is current while its move is still red at the item's own head. The move of b is; the
  // move of e has the right head but is queued.
  EXPECT_TRUE(work_still_current(old_one, moves));
  EXPECT_FALSE(work_still_current(red("acme/app", "e", "h-e"), moves));
  // Three texts for three causes: a newer head that is not judged yet, the same head in a state
  // that asks for no work, and no move at all.
  EXPECT_EQ(moved_on_text(red("acme/app", "e", "h-old"), moves),
            "its change moved on: it is queued at a newer head h-e (this item is for h-old); nothing to take until "
            "that head is judged");
  EXPECT_EQ(moved_on_text(red("acme/app", "e", "h-e"), moves),
            "its change moved on: it is queued at h-e, no longer red or in conflict; nothing to take");
  EXPECT_EQ(moved_on_text(red("acme/app", "zz", "h"), moves), "its change moved on: nothing to take at this head");

  // The brief form drops the diff and the excerpts, turns `items` into `checks`, counts missing
  // attempts as 0 and shows a missing `failed` as null. The holder stays even when it is null.
  const json brief = brief_work_item(json{{"repo", "acme/app"},
                                          {"diff", "x"},
                                          {"items", {{{"check", "test"}, {"excerpt", "e"}, {"repro", "make"}}}},
                                          {"holder", nullptr}});
  EXPECT_EQ(brief, json::parse(R"({"repo":"acme/app","holder":null,"attempts":0,
                                   "checks":[{"check":"test","failed":null,"repro":"make"}]})"));
}

TEST_F(WorkItemsTest, TheListingSaysWhoHoldsAnItemAndWhyNobodyDoes) {
  add_repo("acme/app");
  add_repo("acme/off", [](Repo& r) { r.agents = false; });
  // The claim lease in seconds. It holds for claims that bring no lease of their own; `held` below
  // brings 3600.
  service->claim = 1800;
  const uint64_t now = clock.load();
  // Every work below has a red move at the same head. At another head or state the listing would
  // say that the change moved on, and hide the reason under test.
  service->moves.lock()->insert_or_assign(
      "acme/app", std::vector<MoveView>{move("acme/app", "a", "red", "ha"), move("acme/app", "b", "red", "hb"),
                                        move("acme/app", "c", "red", "hc"), move("acme/app", "d", "red", "hd"),
                                        move("acme/app", "e", "red", "he")});
  service->moves.lock()->insert_or_assign("acme/off", std::vector<MoveView>{move("acme/off", "x", "red", "hx")});
  std::vector<Work> works;
  Work a = red("acme/app", "a", "ha");
  a.at = 10;
  Work b = red("acme/app", "b", "hb");
  b.at = 20;
  Work held = red("acme/app", "c", "hc");
  held.at = 5;
  held.claimed_by = "bot";
  // The claim has been silent for 3600 s of its 4,200, so it is live now, still live at now + 600
  // and lapsed at now + 601.
  held.claimed_at = now - 3600;
  held.lease = 3600;  // live for 4,200 s of silence
  // The oldest of all at 1, yet it must not count as ahead of the claimable items, because no
  // agent can take it.
  Work spent = red("acme/app", "d", "hd", 3);
  spent.at = 1;
  Work pushed = red("acme/app", "e", "he");
  pushed.pushed = true;
  Work off = red("acme/off", "x", "hx");
  auto list = work_listing(*service, {a, b, held, spent, pushed, off}, open_work_items(*service), std::nullopt);
  std::map<std::string, json> by;
  // Keyed by branch, which works because no two items here share one, not even across the two
  // repos.
  for (const auto& e : list) by[e["from"]] = e;
  EXPECT_EQ(by["c"]["holder"], "bot");
  EXPECT_EQ(by["c"]["why"], "bot holds it since 3600 s ago");
  EXPECT_EQ(by["d"]["why"], "its escalation (3 steps) is used up: the repo's owner has it");
  EXPECT_EQ(by["e"]["why"], "a fix was pushed for it: waiting for its check result");
  EXPECT_EQ(by["x"]["why"], "acme/off is not open to agents (shadowed, or its owner turned agents off)");
  // The holder of a live claim is taking work: the first claimable item has
  // none ahead of it, the second one.
  EXPECT_EQ(by["a"]["why"], "claimable now: any agent host that asks gets it (0 ahead of it in value order)");
  // Only a, at 10, is ahead of b, at 20. The held item at 5 and the spent one at 1 are older but
  // not up for taking, so they do not count.
  EXPECT_EQ(by["b"]["why"], "claimable now: any agent host that asks gets it (1 ahead of it in value order)");
  EXPECT_EQ(by["a"]["claimable"], true);
  // An item whose ladder is used up is the owner's, so it is not part of the agents' backlog.
  EXPECT_EQ(by["d"]["backlog"], false);

  // 4,201 s after the holder's claim it has lapsed, and no host is attached.
  clock = now + 601;
  // The stored claim is unchanged and still names bot; only the clock has moved. The listing works
  // out at reading time whether a claim is live.
  list = work_listing(*service, {held}, open_work_items(*service), std::nullopt);
  EXPECT_EQ(list[0]["holder"], nullptr);
  EXPECT_EQ(list[0]["why"], "no agent host is attached to this tenant: none asked for work within the claim lease; "
                            "the first that asks takes it");

  // Advice has no ladder and a rebase climbs the conflict ladder, whichever
  // of the two the listing meets first in one repo and target.
  Work tips = red("acme/app", "t", "ht");
  // The ages put the advice first and the rebase second, so the listing works out the empty ladder
  // before the conflict one. A ladder kept per repo and target alone would give the rebase 0 steps
  // too.
  tips.kind = core::WorkKind::advice;
  tips.at = 1;
  Work rebase = red("acme/app", "r", "hr");
  rebase.kind = core::WorkKind::rebase;
  rebase.at = 2;
  list = work_listing(*service, {tips, rebase}, open_work_items(*service), std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["why"], "its escalation (0 steps) is used up: the repo's owner has it");
  EXPECT_EQ(list[1]["backlog"], true) << list[1];

  // Only four of the six are stored; the pushed item and the one of the closed repo stay out of
  // the counts below.
  for (const auto& w : {a, b, held, spent})
    ASSERT_TRUE(write_open_work(ts(), w));
  // Back to the first moment, so that bot's claim is live again and counts as claimed.
  clock = now;
  const json backlog = claim_backlog_view(*service, std::nullopt);
  // Of the four, c is claimed, a and b are unclaimed, and d belongs to its owner, so claimed and
  // unclaimed add up to 3 and not 4.
  EXPECT_EQ(backlog["items"], 4);
  EXPECT_EQ(backlog["claimed"], 1);
  EXPECT_EQ(backlog["unclaimed"], 2);
  EXPECT_EQ(backlog["normal_secs"], 1800);
  // Ages cover the unclaimed items alone: a was raised at 10, so it is the oldest with now - 10,
  // although c and d were raised earlier. For two ages the median given is the smaller one, that
  // of b: now - 20.
  EXPECT_EQ(backlog["oldest_secs"], now - 10);
  EXPECT_EQ(backlog["p50_age_secs"], now - 20);
  // The reasons are cut down to their common part, so that a and b fall under one key despite
  // their different counts ahead. The claimed item gives no reason.
  EXPECT_EQ(backlog["why"], json::parse(R"({"claimable now":2,"its escalation (3 steps) is used up":1})"));
  EXPECT_EQ(backlog["host"], json::array({"bot"}));
}

TEST_F(WorkItemsTest, TheWorkViewChoosesItsKindAfterTheListingAndShowsEachClaimsLease) {
  add_repo("acme/app");
  // None of the claims here brings its own lease, so `due` is the claim time plus these 1800 s.
  service->claim = 1800;
  const uint64_t now = clock.load();
  service->moves.lock()->insert_or_assign(
      "acme/app", std::vector<MoveView>{move("acme/app", "r", "conflict", "hr"), move("acme/app", "a", "red", "ha"),
                                        move("acme/app", "c", "red", "hc"), move("acme/app", "s", "red", "hs")});
  // The conflict is the oldest item at 5. The filter below hides it, but it is there to be
  // counted.
  Work r = red("acme/app", "r", "hr");
  r.kind = core::WorkKind::rebase;
  r.at = 5;
  Work a = red("acme/app", "a", "ha");
  a.at = 10;
  Work held = red("acme/app", "c", "hc");
  held.at = 20;
  held.claimed_by = "bot";
  held.claimed_at = now - 100;
  Work lapsed = red("acme/app", "s", "hs");
  lapsed.at = 30;
  lapsed.claimed_by = "gone-bot";
  lapsed.claimed_at = now - 2000;
  for (const Work& w : {r, a, held, lapsed}) ASSERT_TRUE(write_open_work(ts(), w));
  WorkFilter filter;
  // Filtering before the listing would make a the first in value order with 0 ahead; the view must
  // filter afterwards, so that the count is the one an agent would meet.
  filter.kind = core::WorkKind::fix;
  std::map<std::string, json> by;
  for (const auto& e : work_view(*service, filter, std::nullopt)) by[e["from"]] = e;
  // The lapsed claim is still shown with its lease, so a, c and s remain and only the rebase is
  // left out.
  ASSERT_EQ(by.size(), 3u);
  // The conflict ahead of it in value order still counts.
  EXPECT_EQ(by["a"]["why"], "claimable now: any agent host that asks gets it (1 ahead of it in value order)");
  // Nobody has claimed a, so there is no last sign of life and no due time, and it cannot be
  // stale.
  EXPECT_EQ(by["a"]["heard_secs"], nullptr);
  EXPECT_EQ(by["a"]["due"], nullptr);
  EXPECT_EQ(by["a"]["stale"], false);
  EXPECT_EQ(by["c"]["heard_secs"], 100);
  EXPECT_EQ(by["c"]["due"], now - 100 + 1800);
  EXPECT_EQ(by["c"]["stale"], false);
  // Claimed at now - 2000 with 1800 s to run, the lease ended at now - 200, which is in the past
  // and makes the claim stale.
  EXPECT_EQ(by["s"]["due"], now - 200);
  EXPECT_EQ(by["s"]["stale"], true);
}

TEST_F(WorkItemsTest, DismissingAndHandingStepsBack) {
  add_repo("acme/app");
  // Three attempts on the default ladder of three, so all steps are spent and there are three to
  // hand back.
  Work w = red("acme/app", "fix-1", "abc", 3);
  w.claimed_by = "bot";
  ASSERT_TRUE(write_open_work(ts(), w));
  // A reason of blanks alone counts as none. The refusals here are tried before the first reset
  // that succeeds, so they also show that a refused call leaves the steps as they were.
  EXPECT_EQ(reset_ladder(*service, "acme/app", "fix-1", "ann", " \t", std::nullopt).error().to_string(),
            "`reason` is required: why the ladder is handed back is recorded with who did it");
  EXPECT_EQ(reset_ladder(*service, "acme/app", "nope", "ann", "x", std::nullopt).error().to_string(),
            "no work item is out on nope in acme/app: no ladder to reset");
  // Asking for zero steps gets the same refusal as a ladder with no step spent.
  EXPECT_EQ(reset_ladder(*service, "acme/app", "fix-1", "ann", "x", 0).error().to_string(),
            "acme/app fix-1 has spent no step of its ladder of 3: nothing to hand back");
  // Without a number all spent steps are handed back, here 3. The blanks around the reason are
  // trimmed.
  auto reset = reset_ladder(*service, "acme/app", "fix-1", "ann", " flaky runner ", std::nullopt);
  ASSERT_TRUE(reset) << reset.error().to_string();
  EXPECT_EQ((*reset)["handed_back"], 3);
  // 3 attempts less 3 handed back leaves none spent, so the item is on step 1 again.
  EXPECT_EQ((*reset)["rung"], json::parse(R"({"name":"fix","n":1,"of":3,"agent":null})"));
  EXPECT_EQ((*reset)["reason"], "flaky runner");
  // The attempts themselves are still recorded, but all of them are already handed back, so a
  // second reset finds nothing.
  EXPECT_EQ(reset_ladder(*service, "acme/app", "fix-1", "ann", "again", std::nullopt).error().to_string(),
            "acme/app fix-1 has spent no step of its ladder of 3: nothing to hand back");
  // Read back from the store: the first reset was written, and the refused one added nothing to
  // it.
  EXPECT_EQ(read_open_work(ts(), "acme/app", "fix-1").value()->handed_back, 3u);

  // A repo no longer registered climbs the default ladder.
  Work gone_repo = red("acme/old", "fix-9", "def", 2);
  // Written straight to the store, since acme/old is never registered here.
  ASSERT_TRUE(write_open_work(ts(), gone_repo));
  auto default_ladder = ladder_for_item(*service, gone_repo);
  ASSERT_EQ(default_ladder.size(), 3u);
  EXPECT_EQ(default_ladder[2].name, "stalled");
  auto back = reset_ladder(*service, "acme/old", "fix-9", "ann", "x", 1);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)["handed_back"], 1);
  // 2 attempts less 1 handed back is 1 spent, hence step 2. Its name is `fix` like the first
  // one's; the third is `stalled`.
  EXPECT_EQ((*back)["rung"], json::parse(R"({"name":"fix","n":2,"of":3,"agent":null})"));

  auto gone = dismiss_work_item(*service, "acme/app", "fix-1", "ann", "not ours");
  ASSERT_TRUE(gone) << gone.error().to_string();
  // The answer names the holder at the time of dismissal, since the item that recorded it is gone
  // afterwards.
  EXPECT_EQ((*gone)["claimed_by"], "bot");
  EXPECT_FALSE(read_open_work(ts(), "acme/app", "fix-1").value());
  // The item is removed, but a separate record of who dismissed it stays under its own key.
  auto dismissed = store::read_record<core::Dismissed>(ts(), dismissed_key("acme/app", "fix-1"));
  ASSERT_TRUE(dismissed && *dismissed);
  EXPECT_EQ((*dismissed)->by, "ann");
  EXPECT_EQ(dismiss_work_item(*service, "acme/app", "fix-1", "ann", "x").error().to_string(),
            "no work item is out on fix-1 in acme/app");
  auto heals = seam::store_read(ts(), "heals/log.jsonl");
  ASSERT_TRUE(heals && *heals);
  // The log counts the attempts as recorded, 3, and takes no notice of the steps handed back
  // earlier.
  EXPECT_NE((*heals)->find("dismissed the work item on fix-1 at abc (3 attempt(s), held by bot) by ann: not ours"),
            std::string::npos);
}

TEST_F(WorkItemsTest, WorkWaitingForAnAgentAndWhoseAgentIsAway) {
  add_repo("acme/app");
  // A shadowed repo is not open to agents, so its red item, equal to the other in every way but
  // the repo, must not be listed as waiting.
  add_repo("acme/shadow", [](Repo& r) { r.shadow = true; });
  MoveView m;
  m.repo = "acme/app";
  m.from = "a";
  m.state = "red";
  m.head = "ha";
  MoveView shadowed = m;
  shadowed.repo = "acme/shadow";
  Work w = red("acme/app", "a", "ha");
  ASSERT_TRUE(write_open_work(ts(), w));
  ASSERT_TRUE(write_open_work(ts(), red("acme/shadow", "a", "ha")));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(work_waiting_for_agents(*service, {m, shadowed}), (Pairs{{"acme/app", "a"}}));
  // Three attempts spend the default ladder; two handed back put it on again.
  w.attempts.resize(3);
  ASSERT_TRUE(write_open_work(ts(), w));
  // The item is still out and its move still red; it is left out because no step for an agent
  // remains.
  EXPECT_TRUE(work_waiting_for_agents(*service, {m}).empty());
  w.handed_back = 2;
  ASSERT_TRUE(write_open_work(ts(), w));
  // 3 - 2 = 1 step spent, so an agent may take it again.
  EXPECT_EQ(work_waiting_for_agents(*service, {m}).size(), 1u);

  // Two entries for the same agent that differ only in one time, 0 and 1'700'000'000. The older
  // one stands first, so taking the first match would give the wrong answer.
  std::vector<core::AgentSeen> agents = {core::AgentSeen{"eve", 1, 2, 1, "claim", 0, {}},
                                         core::AgentSeen{"eve", 1, 2, 1, "claim", 1'700'000'000, {}}};
  service->claim = 600;
  auto away = change_agent(*service, "acme/app", "a", std::string("eve"), agents, {});
  ASSERT_TRUE(away);
  // The later time plus the lease: 1'700'000'000 is 22:13:20Z on that day, and 600 s more make
  // 22:23:20Z.
  EXPECT_EQ(away->second, std::string("2023-11-14T22:23:20Z"));
  // No agent is away when the change has no author to look for, nor when the last argument already
  // names the author.
  EXPECT_FALSE(change_agent(*service, "acme/app", "a", std::nullopt, agents, {}));
  EXPECT_FALSE(change_agent(*service, "acme/app", "a", std::string("eve"), agents, {"eve"}));
}

// The alarm of work waiting for an agent says how long no host asked for
// work: the claim lease, or the time its oldest item has waited when that is
// shorter (no host could have asked for it before it was there).
TEST_F(WorkItemsTest, TheNoAgentHostAlarmSaysNoLongerThanTheItemsWaited) {
  add_repo("acme/app");
  MoveView m;
  m.repo = "acme/app";
  m.from = "a";
  m.state = "red";
  m.head = "ha";
  m.why = "red: unit";
  service->moves.lock()->insert_or_assign("acme/app", std::vector<MoveView>{m});
  service->claim = 7200;
  Work w = red("acme/app", "a", "ha");
  // The fallback text makes a missing alarm fail the search below with a readable message.
  auto detail = [&] {
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "agents.none") return a.detail;
    return std::string("(no agents.none alarm)");
  };
  // The fixture's clock stands still between the write and the report, so the age is exactly 90 s.
  // That is under the lease of 7200 s, so 90 is said.
  w.at = work_now(*service) - 90;
  ASSERT_TRUE(write_open_work(ts(), w));
  EXPECT_NE(detail().find("(no agent host asked for work within 90 s)"), std::string::npos) << detail();
  // Now the item has waited longer than the lease, so the lease is the bound and 7200 is said.
  // Writing under the same repo and branch replaces the first item.
  w.at = work_now(*service) - 9000;
  ASSERT_TRUE(write_open_work(ts(), w));
  EXPECT_NE(detail().find("(no agent host asked for work within 7200 s)"), std::string::npos) << detail();
}

// The moves as shown say why a red change waits: no agent at work takes its
// item, and whose agent should be on it; a note already there is not repeated.
TEST_F(WorkItemsTest, ARedMoveAsShownSaysItWaitsForAnAgent) {
  add_repo("acme/app");
  ASSERT_TRUE(write_open_work(ts(), red("acme/app", "a", "ha")));
  ASSERT_TRUE(write_open_work(ts(), red("acme/app", "b", "hb")));
  MoveView a;
  a.repo = "acme/app";
  a.from = "a";
  a.state = "red";
  a.head = "ha";
  a.why = "red: unit";
  a.author = "eve";
  // Copied from a, then given its own branch and head to match the second item. Its reason already
  // ends in the note, and without an author there is no agent to name.
  MoveView b = a;
  b.from = "b";
  b.head = "hb";
  b.why = "red: lint; waiting for an agent: none attached";
  b.author.reset();
  // No item is written for this one. Its reason must come back untouched, even though it has an
  // author without an agent.
  MoveView green = a;
  green.from = "c";
  green.state = "green";
  green.why = "green";
  service->moves.lock()->insert_or_assign("acme/app", std::vector<MoveView>{a, b, green});
  const auto shown = open_work_items(*service);
  ASSERT_EQ(shown.size(), 3u);
  // The part in brackets is there because the move has the author eve and no agent of that name is
  // known. The second move shows the note once, as it came.
  EXPECT_EQ(shown[0].why, "red: unit; waiting for an agent: none attached (no agent of `eve` ever attached)");
  EXPECT_EQ(shown[1].why, "red: lint; waiting for an agent: none attached");
  EXPECT_EQ(shown[2].why, "green");
}

// Work kept under a key without a head (a promotion's) is announced again
// whenever it is written anew, and the owner its raiser names is the one told.
TEST_F(WorkItemsTest, WorkWrittenAnewUnderAnAnnouncedKeyIsAnnouncedAgain) {
  // Built by hand and not registered: raise_work is given the repo it needs.
  Repo repo;
  repo.repo = "acme/app";
  // With an empty head two writings cannot be told apart by head, so what is announced again
  // depends on the checks.
  Work w = red("acme/app", "promote-main", "");
  ASSERT_TRUE(raise_work(*service, repo, w, std::string("carol")));
  ASSERT_TRUE(raise_work(*service, repo, w, std::string("carol")));  // the same checks: nothing new
  // The key is the same but the check differs, so this writing is news. Three calls give two
  // events: the first and this one.
  w.items[0].check = "lint";
  ASSERT_TRUE(raise_work(*service, repo, w, std::string("carol")));
  auto events = feed();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.data["owner"], "carol");
}

// The listing reads a repo's verdicts once per call, however many of its
// items ask whether their red still stands.
class WorkListingReads : public plain_service_test::PlainServiceTest {};

TEST_F(WorkListingReads, ARepoVerdictsAreReadOncePerListing) {
  std::vector<MoveView> open;
  std::vector<Work> works;
  // Three items of one repo, each with a verdict of its own, so that a listing made per item would
  // count 3 below.
  for (const std::string from : {"a", "b", "c"}) {
    const std::string head = "h-" + from;
    MoveView m;
    m.repo = "acme/app";
    m.from = from;
    m.to = "main";
    m.state = "queued";  // judged again at the head its red names
    m.head = head;
    open.push_back(m);
    Work w;
    w.repo = "acme/app";
    w.from = from;
    w.to = "main";
    w.head = head;
    works.push_back(w);
    MoveVerdict v;
    v.repo = "acme/app";
    v.from = from;
    v.head = head;
    v.commit = "c-" + from;
    // The verdict has a failing item at the work's own head, which is what keeps the red standing
    // although the move is queued again.
    core::WorkItem item;
    item.check = "test";
    v.items = {item};
    ASSERT_TRUE(store::write_record_compact(ts(), verdict_file_key("acme/app", v.commit, "cfg"), v));
  }
  // Compared as a difference, because the set-up may already have listed this folder.
  const int before = store->listings_of("verdicts/");
  auto list = work_listing(*service, works, open, std::nullopt);
  EXPECT_EQ(store->listings_of("verdicts/") - before, 1);
  ASSERT_EQ(list.size(), 3u);
  // Confirms that the single read served all three: an item whose verdict was not found would be
  // told that its change moved on.
  for (const auto& e : list)
    EXPECT_FALSE(e["why"].get<std::string>().starts_with("its change moved on")) << e["why"];
}

// A red counts as red on the target too only when its note names the move's
// own failures, nothing disputes them and the check's whole log bears them
// out; a standing red is one whose items charge nothing of the move's own.
// Reds owned by a move: each red check's note names the move's own tests,
// nothing disputes them, and the whole log named by the third key text
// names every one of them.
TEST_F(WorkListingReads, OwnRedsAreConfirmedByTheirNotesAndTheirWholeLogs) {
  // The list after the colon is what the move is charged with: both tests must be borne out by the
  // log.
  constexpr std::string_view kOwnNote = "\u2717 test: red on main too, but this move's own: a::own, a::new";
  const std::string log = "test a::own ... FAILED\ntest a::new ... FAILED\n";
  // A verdict that passes when given the note above: one green and one red check, and the log
  // under the third text of the key entry. Each case below spoils one thing.
  auto verdict = [](std::vector<std::string> notes) {
    MoveVerdict v;
    v.to = "main";
    v.checks = {{"lint", "green"}, {"test", "red"}};
    v.notes = std::move(notes);
    v.keys = {{"lint", "k-lint", ""}, {"test", "k-short", "k-test"}};
    return v;
  };
  MoveVerdict green = verdict({std::string(kOwnNote)});
  green.green = true;
  MoveVerdict no_red = verdict({std::string(kOwnNote)});
  no_red.checks = {{"test", "blocked"}};
  MoveVerdict no_log_key = verdict({std::string(kOwnNote)});
  // The log's name now stands in the second place and the third is empty. The file itself is there
  // in this case, so only the place of the key can make it fail.
  no_log_key.keys = {{"test", "k-test", ""}};
  // Ends right after the colon. The list is then read as one test with an empty name, which is not
  // accepted as an own failure.
  const std::string empty_rest = "\u2717 test: red on main too, but this move's own: ";
  struct Case {
    const char* name;
    MoveVerdict v;
    std::optional<std::string> log;
    // A dispute counts only if it touches the move's own tests: arming a::new refutes the note,
    // arming a::else does not. The cut and killed logs name both tests and are still refused,
    // because such a log is not the whole one.
    bool want;
  } cases[] = {
      {"confirmed", verdict({std::string(kOwnNote)}), log, true},
      {"green", green, log, false},
      {"no red check", no_red, log, false},
      {"no notes", verdict({}), log, false},
      {"an empty own list names an empty test", verdict({empty_rest}), log, false},
      {"an empty name is in every arms note", verdict({empty_rest, "~ test: this move arms x"}), log, false},
      {"rose disputes", verdict({std::string(kOwnNote), "\u2717 test: the row size rose 1 → 2"}), log, false},
      {"arming one of its own", verdict({std::string(kOwnNote), "~ test: this move arms a::new"}), log, false},
      {"arming another", verdict({std::string(kOwnNote), "~ test: this move arms a::else"}), log, true},
      {"no log key", no_log_key, log, false},
      {"no log", verdict({std::string(kOwnNote)}), std::nullopt, false},
      {"a test the log lacks", verdict({std::string(kOwnNote)}), "test a::own ... FAILED\n", false},
      {"cut log", verdict({std::string(kOwnNote)}),
       log + "[halvorix: 4096 bytes of output cut here (a log keeps its first and last bytes)]\n", false},
      {"killed from outside", verdict({std::string(kOwnNote)}), log + "run.sh: line 3:  77 Terminated  cargo test\n",
       false},
  };
  for (const Case& c : cases) {
    // The store is shared by all the cases, so a case without a log has to remove the one left by
    // the case before it.
    if (c.log) ASSERT_TRUE(seam::store_write(ts(), "logs/k-test.log", *c.log));
    else ASSERT_TRUE(seam::store_remove(ts(), "logs/k-test.log"));
    EXPECT_EQ(own_reds_confirmed(c.v, ts()), c.want) << c.name;
  }
}

TEST_F(WorkListingReads, ARedChecksTestsComeFromItsFirstItemElseItsOutput) {
  const std::string output = "test a::x ... FAILED\ntest a::y ... FAILED\n";
  // Stored under the second text of the key entry; nothing is stored under the third, so a lookup
  // that used that one would find no tests.
  ASSERT_TRUE(seam::store_write(ts(), "logs/k-short.log", output));
  MoveVerdict v;
  v.keys = {{"test", "k-short", "k-whole"}};
  core::WorkItem only_standing;
  only_standing.check = "test";
  only_standing.standing = {"a::old"};
  v.items = {only_standing};
  // The expected rows come from the same parser the fallback uses. They must not be empty, or the
  // comparisons below would also hold for a fallback that found nothing.
  const std::vector<std::string> rows = core::parsed_output_rows(output);
  ASSERT_FALSE(rows.empty());
  // An item with no failed tests falls back, standing tests or not.
  EXPECT_EQ(red_tests(v, "test"), RedTests{});
  EXPECT_EQ(red_tests_by_text(v, "test", output), (RedTests{rows, {}}));
  EXPECT_EQ(red_tests_by_verdict_key(v, "test", ts()), (RedTests{rows, {}}));
  EXPECT_EQ(red_tests_by_run_key(v, "test", "k-short", ts()), (RedTests{rows, {}}));
  // Without a run key, or with one that has no log, the result is empty; the verdict's own key is
  // not tried instead.
  EXPECT_EQ(red_tests_by_run_key(v, "test", std::nullopt, ts()), RedTests{});
  EXPECT_EQ(red_tests_by_run_key(v, "test", "k-none", ts()), RedTests{});
  // The verdict has no key for this check, so there is no log to read.
  EXPECT_EQ(red_tests_by_verdict_key(v, "lint", ts()), RedTests{});
  // Two items for the check: the first one's lists.
  core::WorkItem first = only_standing, second = only_standing;
  first.failed = {"a::own"};
  second.failed = {"a::later"};
  v.items = {first, second};
  EXPECT_EQ(red_tests_by_text(v, "test", output), (RedTests{{"a::own"}, {"a::old"}}));
  EXPECT_EQ(red_tests(v, "test"), (RedTests{{"a::own"}, {"a::old"}}));
}

TEST_F(WorkListingReads, ARedOnTheTargetTooIsBorneOutByItsNoteAndItsLog) {
  constexpr std::string_view kOwnNote = "\u2717 test: red on main too, but this move's own: a::own, a::new";
  // Also fails a::old, which the note does not claim. More failures in the log than in the note do
  // no harm; a claimed one that is missing does.
  constexpr std::string_view kLog = "test a::own ... FAILED\ntest a::new ... FAILED\ntest a::old ... FAILED\n";
  auto verdict = [](std::vector<std::string> notes) {
    MoveVerdict v;
    v.to = "main";
    v.checks = {{"lint", "green"}, {"test", "red"}};
    v.reds = {"test"};
    v.notes = std::move(notes);
    // Here the log stands under the second text of the key entry, the run key, and the third is
    // empty, the other way round from the test of own_reds_confirmed.
    v.keys = {{"lint", "k-lint", ""}, {"test", "k-test", ""}};
    return v;
  };
  struct Case {
    const char* name;
    MoveVerdict v;
    std::optional<std::string> log;
    bool want;
  };
  MoveVerdict green = verdict({std::string(kOwnNote)});
  green.green = true;
  MoveVerdict no_red = verdict({std::string(kOwnNote)});
  no_red.checks = {{"test", "blocked"}};
  MoveVerdict no_key = verdict({std::string(kOwnNote)});
  // The log's name is in the third place only. That key does not count here, so the case fails
  // although the file exists.
  no_key.keys = {{"test", "", "k-test"}};
  MoveVerdict two_reds = verdict({std::string(kOwnNote)});
  // Every red check needs its own note. `test` has one, `size` has none, so the whole verdict is
  // refused.
  two_reds.checks.emplace_back("size", "red");
  const std::string log(kLog);
  // An empty own list is accepted here, unlike in own_reds_confirmed: with nothing claimed there
  // is nothing the log must name, so "build broke" is enough. The log must still be there, whole
  // and not killed from outside.
  const std::vector<Case> cases = {
      {"borne out", verdict({std::string(kOwnNote), "\u2717 test: a::own"}), log, true},
      {"no own failure listed", verdict({"\u2717 test: red on main too, but this move's own: "}), "build broke\n",
       true},
      {"green", green, log, false},
      {"no red check", no_red, log, false},
      {"no note", verdict({"~ test: red on main too (standing)"}), log, false},
      {"note of another target", verdict({"\u2717 test: red on next too, but this move's own: a::own"}), log, false},
      {"a value rose", verdict({std::string(kOwnNote), "\u2717 test: row size rose 1 → 2 (ceiling 1)"}), log, false},
      {"the move arms one", verdict({std::string(kOwnNote), "~ test: this change arms a::new"}), log, false},
      {"arming another", verdict({std::string(kOwnNote), "~ test: this move arms a::else"}), log, true},
      {"no run key", no_key, log, false},
      {"no log", verdict({std::string(kOwnNote)}), std::nullopt, false},
      {"own failure the log does not fail", verdict({std::string(kOwnNote)}), "test a::own ... FAILED\n", false},
      {"cut log", verdict({std::string(kOwnNote)}),
       log + "[halvorix: 4096 bytes of output cut here (a log keeps its first and last bytes)]\n", false},
      {"killed from outside", verdict({std::string(kOwnNote)}), log + "run.sh: line 3:  77 Terminated  cargo test\n",
       false},
      {"a second red check without its note", two_reds, log, false},
  };
  for (const Case& c : cases) {
    // Written or removed for each case, since the store keeps the file of the case before.
    if (c.log) ASSERT_TRUE(seam::store_write(ts(), "logs/k-test.log", *c.log));
    else ASSERT_TRUE(seam::store_remove(ts(), "logs/k-test.log"));
    EXPECT_EQ(red_on_target_too(c.v, ts()), c.want) << c.name;
  }

  // The item fails nothing of the move's own and lists a standing test, so the red is a standing
  // one. A single own failure ends that, and so does a verdict without items, which gives no
  // ground for it.
  MoveVerdict standing = verdict({});
  core::WorkItem item;
  item.check = "test";
  item.standing = {"a::old"};
  standing.items = {item};
  EXPECT_TRUE(red_is_standing(standing));
  standing.items[0].failed = {"a::own"};
  EXPECT_FALSE(red_is_standing(standing));
  standing.items.clear();
  EXPECT_FALSE(red_is_standing(standing));
}

TEST_F(WorkItemsTest, ANoticeIsQueuedForTheHooksThatWantItAndAHooksFileThatDoesNotReadIsAFailedHeal) {
  // Puts the real queue in place of the fixture's recorder, so the notices go through the hooks
  // file into the outbox and `notices` stays empty.
  events::EventsHooks hooks;
  hooks.queue_hook_notice = [](TenantService& s, const events::HookNotice& n, uint64_t now) {
    return hooks::queue_service_notice(s, hooks::notice_of(n), now);
  };
  events::set_events_hooks(*service, std::move(hooks));
  add_repo("acme/app");
  const std::string hooks_yaml =
      "hooks:\n  chat:\n    events: [work.item]\n    webhook: {url: https://chat.example.org/in}\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // config/hooks.yaml; none: absent
    bool unreadable;                  // a folder stands where the file is
    std::optional<std::string> heal;
    // A running total: the outbox is not emptied between the cases. Only the third case queues a
    // delivery, so the last two expect 1 because theirs was not queued. The order of the cases
    // therefore matters.
    size_t queued;  // deliveries in the outbox after it
  };
  const std::vector<Case> cases = {
      {"no hooks file", std::nullopt, false, std::nullopt, 0},
      {"a blank hooks file", " \n", false, std::nullopt, 0},
      {"hooks declared", hooks_yaml, false, std::nullopt, 1},
      {"a hooks file that is not one", "hooks:\n  chat:\n    events: [work.item]\n", false,
       "the hooks could not be read: hooks file: hook `chat` delivers nowhere: give it `webhook: {url: https://…}`, "
       "or `plugin: {path: /…}` in the host's file at line 3 column 5",
       1},
      {"a hooks file that does not read", hooks_yaml, true, "the hooks could not be read: ", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new log for each case, so that a failed heal of the case before is not counted again.
    service->heals = std::make_shared<HealLog>();
    // Nothing is removed when a case has no file, so the case without one must stay first, before
    // any file is written.
    if (c.file) {
      ASSERT_TRUE(seam::store_write(ts(), "config/hooks.yaml", *c.file));
    }
    // Puts a folder where the stored file was, so that the file exists by name but cannot be read.
    // It is searched for by name, since the test does not know where under home / "data" the store
    // keeps it.
    if (c.unreadable) {
      for (const auto& entry : fs::recursive_directory_iterator(home / "data")) {
        if (entry.path().filename() != "hooks.yaml") continue;
        // A copy, because the path is needed after the entry's file is gone. The loop is left
        // right after the swap, as the tree it walks has just been changed.
        const fs::path at = entry.path();
        fs::remove(at);
        fs::create_directories(at);
        break;
      }
    }
    // A new branch for each case: an item is raised once per head, so a second raise of the same
    // one would send no notice at all.
    const std::string from = fmt::format("fix-{}", n++);
    ASSERT_TRUE(write_open_work(ts(), red("acme/app", from, kHeadA)));
    raise_work_item(*service, "acme/app", from, kHeadA, std::nullopt, std::nullopt, std::nullopt);
    // The item's feed event stands whatever became of its notice.
    EXPECT_EQ(feed().back().from, from) << c.name;
    EXPECT_EQ(hooks::read_hook_outbox(ts()).value().size(), c.queued) << c.name;
    const auto heals = failed_heals(*service->heals, ts(), core::now_unix_secs());
    if (!c.heal) {
      // A missing or blank hooks file means that no hook is declared, which is no failure.
      EXPECT_TRUE(heals.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(heals.size(), 1u) << c.name;
    EXPECT_EQ(heals[0].kind, "hook.queue");
    // The heal names the event whose notice was lost. The item has no attempts, so that event is
    // `work.item`, the one the declared hook asks for.
    EXPECT_EQ(heals[0].subject, "work.item");
    EXPECT_TRUE(heals[0].detail.starts_with(*c.heal)) << heals[0].detail;
  }
}

}  // namespace halvorix::daemon::work_items_test
