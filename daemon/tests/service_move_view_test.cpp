// The JSON forms of a move, of the loop report and of its small items, and the
// stored moves file's paused and resumed marks.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/move_report.hpp"
#include "store/series.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_move_view_test {

using service_test::bare_move;
using service_test::ServiceTest;

// The expected text is compared character for character, so it pins the member order as well as
// the values. Two kinds of unset member are told apart: head, change, url, prioritized, wait,
// batch and eta are written as null, while first, held, on, stale, stale_reason, author, author_id
// and causes leave no key. The as_of of 0 is a value and is written.
TEST(MoveViewJson, WritesAbsentValuesAsNullAndLeavesEmptyOnesOut) {
  const MoveView m = bare_move();
  EXPECT_EQ(move_view_json(m),
            R"({"repo":"acme/app","from":"fix","to":"main","head":null,"change":null,"url":null,"state":"queued",)"
            R"("why":"in line","actions":[],"prioritized":null,"as_of":0,"wait":null,"batch":null,"eta":null})");
  // A move never put first reads back without it.
  EXPECT_EQ(read_move_view(move_view_json(m)).value(), m);
  // The JSON value is built by a second path. Objects of nlohmann::json compare by members and
  // values, not by the order they were written in, so this shows that both paths agree on content.
  // The order itself is held by the text comparison above.
  auto value = serialize_move_view(m);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(move_view_json(m)));
}

// Gives each optional member a value so that the keys the bare move leaves out show up too, at
// their places between the others. A member added to MoveView should be set here, or neither the
// order nor the round trip covers it.
TEST(MoveViewJson, AFullMoveWritesEveryMemberInOrderAndReadsBackEqual) {
  MoveView m = bare_move();
  m.head = "abc";
  m.change = 7;
  m.url = "https://forge/acme/app/pull/7";
  MoveAction judge;
  judge.kind = MoveAction::Kind::Judge;
  judge.commit = "abc";
  // A default MoveAction is an Open, written as the plain string "Open". An action with fields
  // becomes an object with one key, its kind, as the Judge beside it shows.
  m.actions = {MoveAction{}, judge};
  m.first = "put first";
  m.prioritized = Chosen{"ann", 5};
  m.held = "approval";
  m.on = "ci";
  m.as_of = 1700000000;
  m.stale = true;
  m.stale_reason = "old";
  // Four members of the wait are set and the others stay at their defaults, so the expected text
  // also shows what an unset member looks like inside a wait: null for single values, [] for lists
  // such as with and failed, and an empty string for phase.
  Wait w;
  w.on = "pass";
  w.detail = "d";
  w.eta = 10;
  w.eta_secs = 3;
  m.wait = w;
  m.batch = Batch{"b1", 1, 2, true};
  m.author = "ann";
  m.author_id = 9;
  m.eta = Eta{1, 3, 100, std::nullopt};
  // A cause writes its checks also when there are none; an eta without a
  // verdict time leaves that key out.
  m.causes = {Cause{"lint", {"lint"}}, Cause{"target moved", {}}};
  // In the expected text the cause "target moved", whose list of checks is empty, stands with its
  // cause alone, and the eta ends after start. Reading must turn both missing keys back into the
  // empty list and the unset time, or the comparison with m below fails.
  const std::string text = move_view_json(m);
  EXPECT_EQ(text,
            R"({"repo":"acme/app","from":"fix","to":"main","head":"abc","change":7,)"
            R"("url":"https://forge/acme/app/pull/7","state":"queued","why":"in line",)"
            R"("actions":["Open",{"Judge":{"commit":"abc"}}],)"
            R"("first":"put first","prioritized":{"by":"ann","at":5},"held":"approval","on":"ci",)"
            R"("as_of":1700000000,"stale":true,"stale_reason":"old",)"
            R"("wait":{"phase":"","on":"pass","detail":"d","position":null,"of":null,"with":[],"unit":null,)"
            R"("unit_state":null,"eta":10,"eta_secs":3,"failed":[],"standing":[],"suspects":[],"culprit":null,)"
            R"("bisect":null,"approval":null},"batch":{"id":"b1","position":1,"size":2,"in_flight":true},)"
            R"("author":"ann","author_id":9,"eta":{"position":1,"of":3,"start":100},)"
            R"("causes":[{"cause":"lint","checks":["lint"]},{"cause":"target moved"}]})");
  auto back = read_move_view(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(nlohmann::json::parse(text), *serialize_move_view(m));
}

// A wait is written in two places: inside a move's view, and by the general record writer
// base::to_json. Both must give the same bytes, so each sample is written by the record writer and
// looked for inside the move's text. A change to one writer alone fails here.
TEST(MoveViewJson, AViewsWaitIsWrittenAsTheRecordWriterWritesIt) {
  // Builds a sample from a default Wait and lets the given function set only the members that
  // matter, so each sample differs from the default just where it says so.
  const auto with = [](auto set) {
    Wait w;
    set(w);
    return w;
  };
  Ask ask;
  ask.head = "abc";
  ask.guarded = {"src/"};
  ask.owners = {"ann", "bo"};
  ask.review = true;
  ask.since = 4;
  ask.rejected = Rejection{"acme/app", "fix", "abc", "cy", 5, "no"};
  const std::vector<Wait> waits{
      Wait{},
      with([](Wait& w) {
        w.phase = "queue";
        w.on = "compute";
        // Quotes and a line break in the detail make both writers escape, which is where two
        // hand-kept writers would most easily drift apart.
        w.detail = "Waiting for a machine: \"here\" is full\n";
        w.position = 3;
        w.of = 40;
        w.with = {1, 2};
        w.unit = "min";
        w.unit_state = "";
        w.eta = 1700000060;
      }),
      with([](Wait& w) {
        // Neither sizes nor failing appears in the wait of the full move above, where both are
        // empty. Setting them here covers members that are written only when they hold something.
        w.sizes = {"s", "m"};
        w.failing = {"lint"};
        w.eta_secs = 0;
        w.failed = {"a", "b"};
        w.standing = {"c"};
        w.suspects = {7, 8, 9};
        w.culprit = 8;
        w.bisect = Bisect{1, 2, 3, 4};
      }),
      with([&](Wait& w) { w.approval = ask; }),
  };
  for (const Wait& w : waits) {
    MoveView m = bare_move();
    m.wait = w;
    const std::string text = move_view_json(m);
    // The search includes the key before the wait and the batch after it. A wait with extra or
    // missing members at its end would therefore not match, which a search for the wait's text
    // alone could miss.
    EXPECT_NE(text.find("\"wait\":" + base::to_json(w) + ",\"batch\":null"), std::string::npos) << text;
    auto back = read_move_view(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
}

// Fixes which texts read as a move and what the error says for those that don't. The object form
// needs repo, from, to, state, why and actions. The other members may be missing and unknown keys
// are skipped, but a repeated key or a bad nested part refuses the move.
TEST(MoveViewJson, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[]})", nullptr},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"later":{"x":1}})", nullptr},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w"})", "missing field `actions`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","actions":[]})", "missing field `why`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","why":"x","actions":[]})", "duplicate field `why`"},
      // A bad part fails the whole move.
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"wait":{"on":"red"}})",
       "missing field `detail`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"eta":{"position":1,"of":2,"start":-1}})",
       "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    auto m = read_move_view(c.text);
    // The readable texts of this table give only the six needed members, so the checks below state
    // the defaults: as_of is 0, stale is false, and the optional values, on and causes are empty.
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().to_string();
      EXPECT_EQ(m->as_of, 0u);
      EXPECT_FALSE(m->stale);
      EXPECT_FALSE(m->head || m->change || m->wait || m->eta);
      EXPECT_TRUE(m->on.empty() && m->causes.empty());
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << m.error().to_string();
    }
  }
  // The array form, nulls and the first missing field.
  const Case more[] = {
      {R"(["r","f","t",null,null,null,"s","w",[]])", nullptr},
      {R"(["r","f","t",null,null,null,"s","w"])", "invalid length 8, expected struct MoveView with 22 elements"},
      {R"(["r","f","t",null,null,null,"s","w",[],null,null,null,"",0,false,null,null,null,null,null,null,[],1])",
       "trailing characters at line 1 column 99"},
      {R"(["r","f","t"])", "invalid length 3, expected struct MoveView with 22 elements at line 1 column 13"},
      {R"(["r","f","t",null,null])", "invalid length 5, expected struct MoveView with 22 elements"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"stale":null})", "invalid type: null"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"change":-3})", "invalid value"},
      {R"({"to":"t","state":"s","why":"w","actions":[]})", "missing field `repo`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"prioritized":["ann"]})",
       "invalid length 1, expected struct Chosen with 2 elements"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"wait":null})", nullptr},
  };
  for (const Case& c : more) {
    auto m = read_move_view(c.text);
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().to_string();
      EXPECT_FALSE(m->wait);
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << c.text << " => " << m.error().to_string();
    }
  }
  // The position of a member is its place in the array form, counted from 0: repo is 0 and causes,
  // the last of 22, is 21. An unknown name gives no position rather than some default one.
  EXPECT_EQ(move_view_member("causes"), 21u);
  EXPECT_EQ(move_view_member("repo"), 0u);
  EXPECT_EQ(move_view_member("other"), std::nullopt);
}

// A move's actions are written in their record form; the debug texts that
// earlier daemons stored read back as the same actions.
TEST(MoveActionJson, RecordFormsAndTheDebugTextsOfEarlierFiles) {
  auto action = [](MoveAction::Kind kind) {
    MoveAction a;
    a.kind = kind;
    return a;
  };
  MoveAction judge = action(MoveAction::Kind::Judge);
  judge.commit = "abc";
  MoveAction status = action(MoveAction::Kind::Status);
  // The description carries quotes, a comma and a backslash, the characters that a reader of the
  // debug text must not take for the end of the value or the start of the next field.
  status.status = MoveStatus{"abc", core::StatusState::red, "red: say \"hi\", \\ ok"};
  MoveAction land = action(MoveAction::Kind::Land);
  land.head = "abc";
  // The merge method is quoted in the record form but stands bare in the debug text, as "how:
  // Squash". The item of a Dispatch and the status of a Status follow the same pattern, so the
  // reader must take both quoted and bare values.
  land.how = "Squash";
  MoveAction dispatch = action(MoveAction::Kind::Dispatch);
  dispatch.item = "Advice";
  dispatch.head = "abc";
  struct Case {
    MoveAction action;
    std::string record;
    std::string debug;  // as earlier daemons stored it
  };
  const Case cases[] = {
      {action(MoveAction::Kind::Open), R"("Open")", "Open"},
      {judge, R"({"Judge":{"commit":"abc"}})", R"(Judge { commit: "abc" })"},
      {status, R"({"Status":{"sha":"abc","description":"red: say \"hi\", \\ ok","status":"Red"}})",
       R"(Status { sha: "abc", description: "red: say \"hi\", \\ ok", status: Red })"},
      {land, R"({"Land":{"head":"abc","how":"Squash"}})", R"(Land { head: "abc", how: Squash })"},
      {dispatch, R"({"Dispatch":{"item":"Advice","head":"abc"}})", R"(Dispatch { item: Advice, head: "abc" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::to_json(c.action), c.record);
    auto back = base::from_json<MoveAction>(c.record);
    ASSERT_TRUE(back) << c.record << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.action) << c.record;
    // The debug text was stored as a JSON string, so dump() wraps it as one. A quote in the
    // description is thus escaped twice, once by the debug text and once by JSON, and reading has
    // to undo both layers in turn.
    auto old = base::from_json<MoveAction>(nlohmann::json(c.debug).dump());
    ASSERT_TRUE(old) << c.debug << ": " << old.error().to_string();
    EXPECT_EQ(*old, c.action) << c.debug;
    // Held while the move's forge writes back off: "held " and the debug text.
    MoveAction held = c.action;
    // A held action is not written in the record form: it becomes one string, for example "held
    // Open". The prefix is what sets held again on reading, so the plain and the held form of an
    // action must not compare equal.
    held.held = true;
    EXPECT_EQ(base::to_json(held), nlohmann::json("held " + c.debug).dump());
    auto held_back = base::from_json<MoveAction>(base::to_json(held));
    ASSERT_TRUE(held_back) << held_back.error().to_string();
    EXPECT_EQ(*held_back, held) << c.debug;
  }

  // A stored moves file of an earlier daemon reads, and is written again in
  // the record form.
  const std::string earlier =
      R"([{"repo":"acme/app","from":"fix","to":"main","head":"abc","change":7,"url":null,"state":"waiting",)"
      R"("why":"w","actions":["Status { sha: \"abc\", description: \"waiting for a machine; on main@0123456789\", )"
      R"(status: Pending }","Judge { commit: \"def\" }"],"as_of":5,"wait":null,"batch":null,"eta":null}])";
  // The list mixes an action whose description holds a semicolon and an @ with a second, simpler
  // one. Both must be read from their debug texts; the rewritten list further down then shows them
  // as objects, so an old file changes form the next time it is written.
  auto moves = read_move_views(earlier);
  ASSERT_TRUE(moves) << moves.error().to_string();
  // Stops the test when the count is off, since the lines below index into the actions.
  ASSERT_EQ(moves->front().actions.size(), 2u);
  EXPECT_EQ(moves->front().actions[0].status.description, "waiting for a machine; on main@0123456789");
  EXPECT_EQ(moves->front().actions[1].commit, "def");
  EXPECT_NE(move_views_json(*moves).find(
                R"("actions":[{"Status":{"sha":"abc","description":"waiting for a machine; on main@0123456789",)"
                R"("status":"Pending"}},{"Judge":{"commit":"def"}}])"),
            std::string::npos)
      << move_views_json(*moves);

  // Each text breaks one rule and is paired with a part of its error. A bare "Judge" is refused
  // because its fields are missing, while a bare "Open" reads since it has none. An object must
  // have exactly one key, and {"Open":1} fails because Open takes no value.
  const std::pair<std::string, std::string> refused[] = {
      {R"("Judge")", "is not an action of a move: its fields are missing"},
      {R"("Merge { head: \"abc\" }")", "unknown variant `Merge`"},
      {R"("Judge { commit: \"abc }")", "the value of `commit` is not closed"},
      {R"("Judge { sha: \"abc\" }")", "missing field `commit`"},
      {R"("Land { head: \"abc\", how: Sideways }")", "unknown variant `Sideways`"},
      {R"({"Judge":{}})", "missing field `commit`"},
      {R"({"Status":{"sha":"a","description":"d","status":"Blue"}})", "unknown variant `Blue`"},
      {R"({"Open":null,"Judge":{"commit":"a"}})", "expected map with a single key"},
      {R"({"Open":1})", "unit variant"},
      {R"(7)", "enum MoveAction"},
  };
  for (const auto& [text, error] : refused) {
    auto read = base::from_json<MoveAction>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().to_string().find(error), std::string::npos) << text << ": " << read.error().to_string();
  }
}

// The first half leaves stale, stale_reason and errors_said unset and expects no such keys; the
// second sets them and expects all three. The op of a stuck item follows the other rule: it is
// written as null when there is none.
TEST(LoopReportJson, LeavesOutWhatIsEmptyAndKeepsTheRest) {
  LoopReport r;
  r.last_pass = 10;
  r.as_of = 12;
  r.passes = 3;
  // Errors are pairs of a name and a text in the report but become one JSON object keyed by the
  // name, which is why they are read below as v["errors"]["acme/app"].
  r.errors = {{"acme/app", "its pass could not run"}};
  // The item has run for 400 s against a bound of 300 s. Both numbers are written, so a reader can
  // tell how far over it is.
  r.stuck = {StuckItem{"pass", "acme/app", 400, 300, nullptr}};
  nlohmann::json v = loop_report_to_json_value(r);
  EXPECT_FALSE(v.contains("stale"));
  EXPECT_FALSE(v.contains("stale_reason"));
  EXPECT_FALSE(v.contains("errors_said"));
  EXPECT_EQ(v["errors"]["acme/app"], "its pass could not run");
  EXPECT_EQ(v["stuck"][0], nlohmann::json::parse(R"({"task":"pass","repo":"acme/app","secs":400,"bound":300,"op":null})"));
  r.stale = true;
  r.stale_reason = "old";
  r.errors_said = {{"x", "y"}};
  v = loop_report_to_json_value(r);
  EXPECT_EQ(v["stale"], true);
  EXPECT_EQ(v["stale_reason"], "old");
  EXPECT_EQ(v["errors_said"]["x"], "y");
  EXPECT_EQ(named_item_to_json_value({"n", "s", "d"}),
            nlohmann::json::parse(R"({"name":"n","subject":"s","detail":"d"})"));
}

class MovesFileTest : public service_test::ServiceTest {};

// One list holds a waiting move and one that was paused before. Pausing the repo must change the
// first, leave the second alone and store the list; a second call with nothing to change must not
// store; resuming must mark the moves for planning again.
TEST_F(MovesFileTest, PausingAndResumingMarkTheMovesAndWriteOnlyOnChange) {
  auto repo = add_repo("acme/app");
  service = start();
  MoveView waiting = bare_move();
  waiting.state = "waiting";
  // The action and the eta are set so that the test can see pausing clear them: a paused move has
  // nothing to do next and no time at which it would end.
  waiting.actions = {MoveAction{}};
  waiting.eta = Eta{1, 1, std::nullopt, std::nullopt};
  MoveView paused = bare_move();
  paused.from = "old";
  paused.state = "paused";
  // Its own reason must survive. If pausing wrote its reason over moves that are already paused,
  // this text would become "the repo is paused".
  paused.why = "kept as it was";
  (*service->moves.lock())["acme/app"] = {waiting, paused};

  // The flag is set on the test's own copy of the repo, the one handed to save_repo_moves, so the
  // call works from its argument here.
  repo.paused = true;
  save_repo_moves(*service, repo, false);
  auto stored = read_move_views(read_key(moves_key("acme/app")));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].state, "paused");
  EXPECT_EQ((*stored)[0].why, "the repo is paused");
  EXPECT_TRUE((*stored)[0].actions.empty());
  EXPECT_FALSE((*stored)[0].eta);
  EXPECT_EQ((*stored)[1], paused);

  // Nothing changes a second time: nothing is written.
  write_key(moves_key("acme/app"), "sentinel");
  // The key now holds a text that no list of moves would produce, so any write, even one of an
  // equal list, would replace it and show up in the next line.
  save_repo_moves(*service, repo, false);
  EXPECT_EQ(read_key(moves_key("acme/app")), "sentinel");

  repo.paused = false;
  // The resumed list is checked as text. The move's why and the detail of its wait carry the same
  // sentence, and the wait is on "pass": the next pass of the repo is what the move stands waiting
  // for.
  save_repo_moves(*service, repo, false);
  const std::string text = read_key(moves_key("acme/app"));
  EXPECT_NE(text.find(R"("state":"waiting","why":"resumed: planned again by the repo's next pass")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("wait":{"phase":"","on":"pass","detail":"resumed: planned again by the repo's next pass",)"
                      R"("position":null,"of":null,"with":[],"unit":null,"unit_state":null,"eta":null,"failed":[],)"
                      R"("standing":[],"suspects":[],"culprit":null,"bisect":null,"approval":null})"),
            std::string::npos)
      << text;
}


// What a stored moves list tells the feed: one event per move that took a
// state worth telling, once per head, verdict and state within a branch's
// last 32 changes; red and conflict raise the work item; any difference at
// all wakes the readers.
TEST_F(ServiceTest, StoredMovesTellTheFeedWhatChanged) {
  // The test drives note_move_changes with pairs of lists, the one before and the one after, and
  // watches three outputs: events in the feed, the raise_work hook, and the count that wakes
  // readers. The steps build on each other, since what was told earlier decides what is told
  // later, so their order matters.
  service = start();
  std::vector<std::string> raised;
  {
    // Takes a copy of the hooks in force, replaces two of them and sets the copy back, so the
    // other hooks keep working as they were.
    events::EventsHooks hooks = *events::events_hooks(*service);
    hooks.raise_work = [&](TenantService&, std::string_view, std::string_view branch, std::string_view head,
                           std::optional<uint64_t>, const std::optional<std::string>&, std::optional<uint64_t>) {
      raised.push_back(fmt::format("{}@{}", branch, head));
    };
    hooks.branch_owner = [](TenantService&, std::string_view, std::string_view) {
      return std::optional<std::string>("octo");
    };
    events::set_events_hooks(*service, std::move(hooks));
  }
  // The verdict is booked for head aaaa only. That is why landing at aaaa can name the commit and
  // the target's commit, each cut to ten characters, while landing at cccc says just "merged into
  // main".
  core::MoveVerdict verdict;
  verdict.repo = "acme/app";
  verdict.from = "fix";
  verdict.to = "main";
  verdict.head = "aaaa";
  verdict.commit = "0123456789abcdef";
  verdict.to_sha = "fedcba9876543210";
  verdict.config = "c";
  ASSERT_TRUE(book_move_verdict(ts(), verdict).has_value());

  const auto at = [](std::string state, std::optional<std::string> head, std::string why = "w") {
    MoveView m = bare_move();
    m.state = std::move(state);
    m.head = std::move(head);
    m.why = std::move(why);
    return m;
  };
  // Moves on with each read, so told() gives only what was added since the call before it. A step
  // that skips told() leaves its events for the next one.
  uint64_t cursor = 0;
  const auto told = [&] {
    events::FeedRead read;
    read.since = cursor;
    read.wait = 0;
    const auto answer = events::read_feed_since(*service, read);
    cursor = answer.next;
    std::vector<std::string> out;
    for (const auto& e : answer.events) out.push_back(fmt::format("{} {} {}", e.kind, e.state, e.detail));
    return out;
  };
  using Told = std::vector<std::string>;
  std::vector<MoveView> last;
  // Hands over the last list and the next one, then keeps the next as the last. Each step is thus
  // a change from the step before, not from an empty list.
  const auto store = [&](std::vector<MoveView> next) {
    note_move_changes(*service, last, next);
    last = std::move(next);
  };
  (void)told();

  uint64_t news = events::feed_news(*service);
  store(last);
  EXPECT_EQ(events::feed_news(*service), news) << "the same list wakes no one";
  store({at("queued", "aaaa", "in line")});
  EXPECT_EQ(told(), Told{});
  store({at("queued", "aaaa", "next in line")});
  // The count was taken before two changes, so it must have grown by more than one: the first
  // queued list and then the new why each wake the readers, though neither puts an event in the
  // feed.
  EXPECT_GT(events::feed_news(*service), news + 1) << "a new why wakes the readers";
  EXPECT_EQ(told(), Told{});

  // Going red does two things at once: it tells an event and raises the work item for that branch
  // and head.
  store({at("red", "aaaa", "tests failed")});
  EXPECT_EQ(told(), Told{"red red tests failed"});
  EXPECT_EQ(raised, std::vector<std::string>{"fix@aaaa"});
  store({at("green", "bbbb", "checks passed")});
  EXPECT_EQ(told(), Told{"verdict green checks passed"});
  // The move did change, from green at bbbb back to red at aaaa, but this branch has already told
  // red for this head and verdict. Neither the event nor the work item comes a second time.
  store({at("red", "aaaa", "tests failed")});
  EXPECT_EQ(told(), Told{}) << "red at aaaa with its verdict was told already";
  EXPECT_EQ(raised.size(), 1u);

  store({at("landed", "aaaa")});
  EXPECT_EQ(told(), Told{"landed landed merged into main as 0123456789 (judged onto fedcba9876)"});
  store({at("landed", "cccc")});
  EXPECT_EQ(told(), Told{"landed landed merged into main"});

  // Both lists are stored before the feed is read. The second changes the head but not the paused
  // state, and a single pause event comes of the two.
  store({at("paused", "dddd", "held")});
  store({at("paused", "eeee", "held")});
  EXPECT_EQ(told(), Told{"pause raised held"});
  // Work is raised for a head. With none there is nothing to raise it for, so this conflict stays
  // silent; the same conflict with head ffff raises one two lines on.
  store({at("conflict", std::nullopt, "clash")});
  EXPECT_EQ(told(), Told{});
  EXPECT_EQ(raised.size(), 1u) << "a conflict without a head raises nothing";
  store({at("conflict", "ffff", "clash")});
  EXPECT_EQ(raised, (std::vector<std::string>{"fix@aaaa", "fix@ffff"}));

  // After 32 other changes of the branch the red of aaaa is told again (the
  // feed itself still knows its id while the first red is in it).
  for (int i = 0; i < 32; ++i) store({at("queued", fmt::format("h{}", i))});
  // Only the raised work is checked. The 32 queued changes pushed the earlier red out of what the
  // branch remembers, so the third entry is aaaa again, after aaaa and ffff.
  store({at("red", "aaaa", "tests failed")});
  EXPECT_EQ(raised.size(), 3u);

  // A landed event's data carries the verdict and the owner.
  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  const auto all = events::read_feed_since(*service, read).events;
  // Two moves landed in this test. The search takes the first in the feed, the one at aaaa, which
  // has the booked verdict. Its id is built from kind, repo, branch, head and commit.
  auto it = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.kind == "landed"; });
  ASSERT_NE(it, all.end());
  const auto& landed = *it;
  EXPECT_EQ(landed.data["commit"], "0123456789abcdef");
  EXPECT_EQ(landed.data["to_sha"], "fedcba9876543210");
  EXPECT_EQ(landed.data["owner"], "octo");
  EXPECT_EQ(landed.data["id"], "landed:acme/app:fix:aaaa:0123456789abcdef");
}


// A report needs a move in state red or conflict and open work for the very head the move stands
// at. The work stays the same here while the move's state and head are varied around it.
TEST_F(ServiceTest, AMoveHasARedReportOnlyWhileItsWorkIsForItsRedHead) {
  service = start();
  Work work;
  work.repo = "acme/app";
  work.from = "fix";
  work.to = "main";
  work.head = "aaaa";
  core::WorkItem item;
  item.check = "test";
  work.items = {item};
  ASSERT_TRUE(write_open_work(ts(), work));
  // Replaces the repo's list with this one move, so each call starts from a clean table and the
  // last call's move is the only one left for the final check, where the branch "other" is not
  // found.
  const auto with_move = [&](std::string state, std::string head) {
    MoveView m = bare_move();
    m.state = std::move(state);
    m.head = std::move(head);
    m.change = 7;
    (*service->moves.lock())["acme/app"] = {m};
    return move_red_report(*service, "acme/app", "fix");
  };
  const auto report = with_move("red", "aaaa");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("acme/app #7 fix: "), std::string::npos) << *report;
  EXPECT_TRUE(with_move("conflict", "aaaa"));
  EXPECT_FALSE(with_move("green", "aaaa"));
  EXPECT_FALSE(with_move("red", "bbbb")) << "the work is for an older head";
  EXPECT_FALSE(move_red_report(*service, "acme/app", "other"));
}

// Build has runs of 10, 30 and 20 s, so its median is 20. Lint and test have no record and count
// 300 each: 20 + 300 + 300 = 620. The records belong to repo, branch and check together, so build
// on release starts at 300, and no checks take 0 s.
TEST_F(ServiceTest, ChecksAreExpectedToTakeTheirMedianOr300Seconds) {
  for (double secs : {10.0, 30.0, 20.0})
    ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "build"), secs));
  EXPECT_DOUBLE_EQ(expected_check_secs(ts(), "acme/app", "main", {"build", "lint", "test"}), 620.0);
  EXPECT_DOUBLE_EQ(expected_check_secs(ts(), "acme/app", "release", {"build"}), 300.0);
  EXPECT_DOUBLE_EQ(expected_check_secs(ts(), "acme/app", "main", {}), 0.0);
}

}  // namespace halvorix::daemon::service_move_view_test
