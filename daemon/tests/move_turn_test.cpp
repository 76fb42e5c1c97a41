// A move's expected turn: taken from its previous view's wait when that one
// tells a place in a line of at least two (and does not wait on red or
// landing), else from the queue's estimate from position 2 on; and the
// position text that a sentence waiting for a machine gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "daemon/service/judging/move_turn.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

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
  const Case cases[] = {
      {"previous view with its eta", {view_of("other", 1, 9, "compute"), view_of("feat", 2, 5, "compute", kNow + 30)},
       estimate, core::Turn{2, 5, 30, true}},
      {"previous eta already past counts 0", {view_of("feat", 2, 5, "compute", kNow - 5)}, std::nullopt,
       core::Turn{2, 5, 0, true}},
      {"previous view without an eta", {view_of("feat", 4, 4, "train")}, std::nullopt,
       core::Turn{4, 4, std::nullopt, true}},
      {"a line of one is no turn: the estimate", {view_of("feat", 1, 1, "compute")}, estimate,
       core::Turn{3, 6, 90, false}},
      {"waiting on red: the estimate", {view_of("feat", 2, 5, "red")}, estimate, core::Turn{3, 6, 90, false}},
      {"waiting on landing: the estimate", {view_of("feat", 2, 5, "landing")}, estimate,
       core::Turn{3, 6, 90, false}},
      {"only the first view of the branch counts",
       {view_of("feat", std::nullopt, std::nullopt, "compute"), view_of("feat", 2, 5, "compute")}, std::nullopt,
       std::nullopt},
      {"no previous view", {}, Eta{2, 2, std::nullopt, std::nullopt}, core::Turn{2, 2, std::nullopt, false}},
      {"first in line is no turn", {}, Eta{1, 8, kNow + 10, std::nullopt}, std::nullopt},
      {"estimate start already past", {}, Eta{2, 3, kNow - 100, std::nullopt}, core::Turn{2, 3, 0, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(expected_turn(c.previous, "feat", c.eta, kNow), c.want) << c.name;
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
    add_turn_to_why(why, eta, view, kNow);
    EXPECT_EQ(why, before + "; " + queue_position_text(eta, kNow));
    EXPECT_EQ(view.eta, (Eta{2, 3, kNow + 150, std::nullopt}));
  }
  // Any other sentence, or no estimate, leaves both alone.
  MoveView view;
  std::string why = "its checks were requested just now";
  add_turn_to_why(why, eta, view, kNow);
  EXPECT_EQ(why, "its checks were requested just now");
  why = "waiting on compute";
  add_turn_to_why(why, std::nullopt, view, kNow);
  EXPECT_EQ(why, "waiting on compute");
  EXPECT_FALSE(view.eta.has_value());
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
    std::vector<MoveView>& list = (*moves)[repo];
    ASSERT_EQ(view_at(*service, repo, list, moves.take_number(), from), list.size()) << from;
    list.push_back(view(from));
    view_appended(*service, repo, list, moves.take_number());
  };
  const auto outside = [&](const auto& change) { change((*service->moves.lock())[repo]); };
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
