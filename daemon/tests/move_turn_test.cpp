// A move's expected turn: taken from its previous view's wait when that one
// tells a place in a line of at least two (and does not wait on red or
// landing), else from the queue's estimate from position 2 on; and the
// position text that a sentence waiting for a machine gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/clock.hpp"
#include "daemon/service/judging/move_turn.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::move_turn_test {

constexpr uint64_t kNow = 1'000'000;

MoveView view_of(std::string from, std::optional<uint64_t> position, std::optional<uint64_t> of, std::string on,
                 std::optional<uint64_t> eta = std::nullopt) {
  MoveView v;
  v.from = std::move(from);
  Wait w;
  w.on = std::move(on);
  w.position = position;
  w.of = of;
  w.eta = eta;
  v.wait = w;
  return v;
}

TEST(MoveTurn, ThePreviousViewThenTheEstimate) {
  const Eta estimate{3, 6, kNow + 90, kNow + 400};
  struct Case {
    const char* name;
    std::vector<MoveView> previous;
    std::optional<Eta> eta;
    std::optional<core::Turn> want;
  };
  // The seconds are those the text words: under a minute counts 0, else
  // the minutes left rounded up.
  const Case cases[] = {
      {"previous view with its eta", {view_of("other", 1, 9, "compute"), view_of("feat", 2, 5, "compute", kNow + 30)},
       estimate, core::Turn{2, 5, 0, true}},
      {"previous eta already past counts 0", {view_of("feat", 2, 5, "compute", kNow - 5)}, std::nullopt,
       core::Turn{2, 5, 0, true}},
      {"previous view without an eta", {view_of("feat", 4, 4, "train")}, std::nullopt,
       core::Turn{4, 4, std::nullopt, true}},
      {"a line of one is no turn: the estimate", {view_of("feat", 1, 1, "compute")}, estimate,
       core::Turn{3, 6, 120, false}},
      {"waiting on red: the estimate", {view_of("feat", 2, 5, "red")}, estimate, core::Turn{3, 6, 120, false}},
      {"waiting on landing: the estimate", {view_of("feat", 2, 5, "landing")}, estimate,
       core::Turn{3, 6, 120, false}},
      {"only the first view of the branch counts",
       {view_of("feat", std::nullopt, std::nullopt, "compute"), view_of("feat", 2, 5, "compute")}, std::nullopt,
       std::nullopt},
      {"no previous view", {}, Eta{2, 2, std::nullopt, std::nullopt}, core::Turn{2, 2, std::nullopt, false}},
      {"first in line is no turn", {}, Eta{1, 8, kNow + 10, std::nullopt}, std::nullopt},
      {"estimate start already past", {}, Eta{2, 3, kNow - 100, std::nullopt}, core::Turn{2, 3, 0, false}},
  };
  const testing::SetClock clock(kNow);
  for (const Case& c : cases) EXPECT_EQ(expected_turn(c.previous, "feat", c.eta, clock), c.want) << c.name;
}

// The seconds left as the turn's text words them, and the instant the
// clock watch is told: the one at which the words change, never the next
// second.
TEST(MoveTurn, TheTurnChangesWhenItsWordsDo) {
  struct Case {
    uint64_t left;
    uint64_t worded;
    std::optional<uint64_t> turns_in;  // from now; none: nothing turns
  };
  const Case cases[] = {
      {0, 0, std::nullopt},  {59, 0, std::nullopt}, {60, 60, 1},      {61, 120, 1},      {119, 120, 59},
      {120, 120, 60},        {150, 180, 30},        {3600, 3600, 60}, {3601, 3660, 1},   {86'400, 86'400, 60},
  };
  for (const Case& c : cases) {
    const testing::SetClock clock(kNow);
    const core::ClockWatch watch;
    EXPECT_EQ(worded_secs_left(clock, kNow + c.left), c.worded) << c.left;
    EXPECT_EQ(watch.turns_at(), c.turns_in ? std::optional<uint64_t>(kNow + *c.turns_in) : std::nullopt) << c.left;
    // The words the turn gives, one second before it turns and at it.
    if (c.turns_in) {
      const testing::SetClock before(kNow + *c.turns_in - 1);
      EXPECT_EQ(worded_secs_left(before, kNow + c.left), c.worded) << c.left;
      const testing::SetClock at(kNow + *c.turns_in);
      EXPECT_NE(worded_secs_left(at, kNow + c.left), c.worded) << c.left;
    }
  }
  // A status made from the turn reads as the seconds would.
  const testing::SetClock clock(kNow);
  EXPECT_EQ(core::turn_text(*expected_turn(nullptr, Eta{2, 5, kNow + 150, std::nullopt}, clock)),
            "position 2 of 5 in line, its turn in about 3 min");
}

TEST(MoveTurn, AWhyWaitingForAMachineTellsThePlaceInLine) {
  QueueEta eta;
  eta.position = 2;
  eta.of = 3;
  eta.start_known = true;
  eta.start = kNow + 150;
  for (std::string why : {"Waiting for a machine: none free", "waiting on compute: 2 jobs ahead"}) {
    MoveView view;
    const std::string before = why;
    {
      // Judging keeps the place and reads no clock; the times are filled
      // when it is shown.
      const core::ClockWatch watch;
      add_turn_to_why(why, eta, view);
      EXPECT_EQ(watch.turns_at(), std::nullopt);
    }
    EXPECT_EQ(why, before + "; position 2 of 3 in line");
    EXPECT_EQ(view.eta, (Eta{2, 3, kNow + 150, std::nullopt}));
    view.why = why;
    EXPECT_EQ(shown_view(view, kNow).why, before + "; " + queue_position_text(eta, kNow));
  }
  // Any other sentence, or no estimate, leaves both alone.
  MoveView view;
  std::string why = "its checks were requested just now";
  add_turn_to_why(why, eta, view);
  EXPECT_EQ(why, "its checks were requested just now");
  why = "waiting on compute";
  add_turn_to_why(why, std::nullopt, view);
  EXPECT_EQ(why, "waiting on compute");
  EXPECT_FALSE(view.eta.has_value());
  EXPECT_TRUE(view.count_downs.empty());
}

// A queued move's view judged once reads, shown at each later instant, what
// one judged then reads: in its why and its wait's detail, with what was
// added to the sentence after the place kept around it. Its stored form holds
// the texts filled, never the parts kept.
TEST(MoveTurn, AQueuedViewShownLaterReadsAsOneJudgedThen) {
  const auto judged = [](const QueueEta& eta) {
    MoveView view;
    view.state = "queued";
    std::string why = "Waiting for a machine: none free";
    add_turn_to_why(why, eta, view);
    view.why = "early checks: " + why + "; waiting for approval";
    Wait w;
    w.on = "compute";
    w.detail = view.why;
    view.wait = w;
    return view;
  };
  QueueEta known;
  known.position = 2;
  known.of = 4;
  known.start_known = true;
  known.start = kNow + 60;
  known.verdict_known = true;
  known.verdict_at = kNow + 120;
  QueueEta standing;  // a line that does not move: how long it has waited
  standing.position = 3;
  standing.of = 3;
  standing.since = kNow - 30;
  const MoveView moving = judged(known), stood = judged(standing);
  struct Case {
    uint64_t after;
    const char* moving;
    const char* standing;
  };
  const Case cases[] = {
      {0, "starts in about 1 min, results in about 2 min", ""},
      {59, "starts in under a minute, results in about 2 min", ", waiting 1 min"},
      {61, "starts in under a minute, results in under a minute", ", waiting 1 min"},
      {3600, "starts in under a minute, results in under a minute", ", waiting 60 min"},
  };
  const std::string head = "early checks: Waiting for a machine: none free; ";
  for (const Case& c : cases) {
    const uint64_t at = kNow + c.after;
    const MoveView shown = shown_view(moving, at);
    EXPECT_EQ(shown.why, head + "position 2 of 4 in line, " + c.moving + "; waiting for approval") << c.after;
    EXPECT_EQ(shown.wait->detail, shown.why) << c.after;
    EXPECT_TRUE(shown.count_downs.empty());
    EXPECT_EQ(shown_why(moving, at), shown.why);
    EXPECT_EQ(shown_view(stood, at).why, head + "position 3 of 3 in line" + c.standing + "; waiting for approval")
        << c.after;
    // What the queue's own text says at that instant.
    QueueEta then = standing;
    then.waited = at - standing.since;
    EXPECT_TRUE(shown_view(stood, at).why.contains(queue_position_text(then, at))) << c.after;
  }
  // The stored form: the parts kept are not written, and a view read back
  // (with none kept) is shown as it reads.
  MoveView bare = moving;
  bare.count_downs.clear();
  EXPECT_EQ(move_view_json(moving), move_view_json(bare));
  auto read = read_move_view(move_view_json(shown_view(moving, kNow)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(shown_view(*read, kNow + 3600).why, shown_view(moving, kNow).why);
}

// A queued move's line: judging keeps what the estimate is made of and reads
// no clock; shown at t and at t + 90 the view reads the estimate worked out
// at that instant (start = now + position / (starts / (now - oldest)),
// rounded up, known while the line moves), and the turn the move is told
// notes the instant its words, or whether its start is known, change: the
// same a second before, otherwise at it, and never the next second.
TEST(MoveTurn, ALineEstimateIsWorkedOutWhenShownAndTurnsWhereItsWordsDo) {
  const auto line = [](uint64_t position, uint64_t started, uint64_t oldest, uint64_t newest, double expected) {
    QueueEta q;
    q.position = position;
    q.of = 5;
    q.since = kNow - 10;
    q.started = started;
    q.oldest = oldest;
    q.newest = newest;
    q.durations_known = expected > 0;
    q.expected_secs = expected;
    return q;
  };
  using Opt = std::optional<uint64_t>;
  struct At {
    Opt start;
    Opt verdict;
    const char* words;
  };
  struct Case {
    const char* name;
    QueueEta line;
    At now;    // shown at kNow
    At later;  // shown at kNow + 90
    Opt turns_at;
    Opt secs_left;  // the turn's worded seconds at kNow
  };
  const Case cases[] = {
      {"fewer than two starts: no start", line(3, 1, kNow - 100, kNow - 100, 40),
       {{}, {}, ""}, {{}, {}, ", waiting 1 min"}, {}, {}},
      {"ten starts over 100 s: position 3 starts in 30 s", line(3, 10, kNow - 100, kNow, 40.5),
       {kNow + 30, kNow + 71, ", starts in under a minute, results in about 2 min"},
       {kNow + 147, kNow + 188, ", starts in under a minute, results in about 2 min"}, kNow + 97, 0},
      {"a line still for 2 / pace + 60 s has no start", line(3, 10, kNow - 100, kNow - 50, 0),
       {kNow + 30, {}, ", starts in under a minute"}, {{}, {}, ", waiting 1 min"}, kNow + 38, 0},
      {"standing already: no start, nothing turns", line(2, 10, kNow - 300, kNow - 200, 30),
       {{}, {}, ""}, {{}, {}, ", waiting 1 min"}, {}, {}},
      {"minutes out: the words turn with the minutes", line(2, 3, kNow - 300, kNow, 0),
       {kNow + 200, {}, ", starts in about 4 min"}, {kNow + 350, {}, ", starts in about 5 min"}, kNow + 61, 240},
  };
  const std::string waiting = "Waiting for a machine: none free";
  for (const Case& c : cases) {
    MoveView view;
    std::string why = waiting;
    {
      const core::ClockWatch watch;
      add_turn_to_why(why, c.line, view);
      EXPECT_EQ(watch.turns_at(), std::nullopt) << c.name;
    }
    view.why = why;
    const auto place = std::string("; position ") + std::to_string(c.line.position) + " of 5 in line";
    for (const auto& [at, want] : {std::pair{kNow, c.now}, std::pair{kNow + 90, c.later}}) {
      const MoveView shown = shown_view(view, at);
      EXPECT_EQ(shown.why, waiting + place + want.words) << c.name << " at +" << at - kNow;
      EXPECT_EQ(shown.eta, (Eta{c.line.position, 5, want.start, want.verdict})) << c.name << " at +" << at - kNow;
      EXPECT_EQ(shown.why, waiting + "; " + queue_position_text(queue_eta_at(c.line, at), at)) << c.name;
    }
    // The turn told at kNow, and the instant noted.
    const auto told = [&](uint64_t at) {
      const testing::SetClock clock(at);
      return expected_turn(nullptr, std::optional<QueueEta>(c.line), clock);
    };
    std::optional<core::Turn> now_told;
    {
      const core::ClockWatch watch;
      now_told = told(kNow);
      EXPECT_EQ(watch.turns_at(), c.turns_at) << c.name;
    }
    EXPECT_EQ(now_told, (core::Turn{c.line.position, 5, c.secs_left, false})) << c.name;
    if (c.turns_at) {
      EXPECT_GT(*c.turns_at, kNow + 1) << c.name;
      EXPECT_EQ(told(*c.turns_at - 1), now_told) << c.name;
      EXPECT_NE(told(*c.turns_at), now_told) << c.name;
    }
  }
}

class ViewLookupTest : public plain_service_test::PlainServiceTest {};

// A round's index of a repo's views finds what a look through the list
// finds, whatever is written to the views between its look-ups: the look-ups
// and appends of the round's own takes, and the writes of other takes (on
// this thread or another).
TEST_F(ViewLookupTest, ARoundFindsWhatALookThroughTheListFinds) {
  const std::string repo = "acme/app";
  const ViewLookupRound round(*service, repo);
  const auto view = [](std::string from) {
    MoveView v;
    v.from = std::move(from);
    return v;
  };
  // Each branch's place as the round finds it, and as the list holds it.
  const auto check = [&](std::string_view why) {
    auto moves = service->moves.lock();
    const std::vector<MoveView>& list = (*moves)[repo];
    for (const char* branch : {"a", "b", "c", "d", "e", "gone"}) {
      const auto first = std::find_if(list.begin(), list.end(), [&](const MoveView& m) { return m.from == branch; });
      EXPECT_EQ(view_at(*service, repo, list, moves.take_number(), branch), size_t(first - list.begin()))
          << why << ": " << branch;
    }
  };
  // As the repo step puts a view in that its list does not hold yet.
  const auto append = [&](std::string from) {
    auto moves = service->moves.lock();
    std::vector<MoveView>& list = (*moves)[repo].edit();
    ASSERT_EQ(view_at(*service, repo, list, moves.take_number(), from), list.size()) << from;
    list.push_back(view(from));
    view_appended(*service, repo, list, moves.take_number());
  };
  const auto outside = [&](const auto& change) { change((*service->moves.lock())[repo].edit()); };
  for (const char* from : {"a", "b", "c"}) append(from);
  check("appended");
  outside([&](std::vector<MoveView>& l) { l.insert(l.begin(), view("c")); });
  check("a second view of a branch put first");
  outside([](std::vector<MoveView>& l) { l.erase(l.begin() + 1); });
  check("one taken out");
  outside([](std::vector<MoveView>& l) { std::reverse(l.begin(), l.end()); });
  check("reordered");
  outside([](std::vector<MoveView>& l) { l.front().from = "d"; });
  check("a branch renamed in place");
  append("a");
  check("appended after writes from outside");
  std::thread([&] { outside([&](std::vector<MoveView>& l) { std::swap(l.front(), l.back()); }); }).join();
  check("swapped by another thread");
  append("e");
  outside([](std::vector<MoveView>& l) { l.pop_back(); });
  check("the last one taken out");
}

}  // namespace halvorix::daemon::move_turn_test
