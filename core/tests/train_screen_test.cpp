/*
 * Checks three filters applied around a train: which entries may board, which bisection probes are
 * worth starting, and which changes clash with ones already accepted. Boarding and clash results
 * refer to entries by index or id, while probes are prefix positions counted from 1. Probe
 * screening edits an existing model answer in place, and the other two return fresh results.
 */
#include "core/train_screen.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::train_screen_test {

using Pos = std::vector<size_t>;

// The cast checks no range, so the numbers in the cases must follow the enum's values.
std::vector<PositionState> states_of(const std::vector<int>& v) {
  std::vector<PositionState> out;
  for (int s : v) out.push_back(static_cast<PositionState>(s));
  return out;
}

TEST(TrainScreen, BoardingFollowsDependencies) {
  struct Case {
    const char* name;
    // An entry holds the indexes it depends on, whether it is cleared, and its state.
    std::vector<BoardingEntry> entries;
    bool strict;
    // Four index lists in this order: those that go, those that wait, those that go alone, and,
    // when strict, uncleared goers in state 2.
    BoardingResult want;
  };
  // An entry in state 1 stays unless cleared, and clearing does not help if a dependency stays.
  // State 3 goes alone only without dependencies; behind one that goes, it joins the ordinary
  // goers.
  const std::vector<Case> cases = {
      {"A and B go, C stays", {{{}, false, 2}, {{0}, false, 2}, {{}, false, 1}}, false, {{0, 1}, {}, {}, {}}},
      // B waits on C, which stays; D waits on B and is held back a round later.
      {"held back transitively",
       {{{}, false, 2}, {{0, 2}, false, 2}, {{}, false, 1}, {{1}, false, 2}}, false, {{0}, {}, {}, {}}},
      {"alone without dependencies", {{{}, false, 3}}, false, {{}, {}, {0}, {}}},
      {"alone with a dependency that goes", {{{}, false, 2}, {{0}, false, 3}}, false, {{0, 1}, {}, {}, {}}},
      {"cleared goes in state 1", {{{}, true, 1}}, false, {{0}, {}, {}, {}}},
      {"cleared held back by its dependency", {{{}, false, 1}, {{0}, true, 1}}, false, {{}, {}, {}, {}}},
      {"waiting: state 0 always, state 4 unless strict",
       {{{}, false, 0}, {{}, false, 4}, {{}, false, 7}}, false, {{2}, {0, 1}, {}, {}}},
      {"strict: state 4 does not wait; uncleared goers in state 2",
       {{{}, false, 0}, {{}, false, 4}, {{}, false, 2}, {{}, true, 2}, {{}, false, 5}}, true,
       {{2, 3, 4}, {0}, {}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(screen_boarding(c.entries, c.strict), c.want) << c.name;
}

TEST(TrainScreen, ProbesTrimmedToFlagsAndSlots) {
  struct Case {
    const char* name;
    std::vector<int> states;
    // Indexed from 0 while positions count from 1, so position 2 is judged by the second flag.
    // Positions past the end count as flagged.
    std::vector<uint8_t> flags;
    size_t slots;
    std::pair<size_t, size_t> bisect;
    // The model's own choice of probes. It is replaced, not narrowed: a lone 2 can become 1, 2, 3.
    Pos before;
    Pos want;
  };
  // Slots cap the flagged probes, but at least one is allowed even at 0. The probe just before the
  // red one is the fallback only when no position in the range is flagged and nothing there is in
  // flight. A flag on an already tested position therefore gives no probe at all.
  const std::vector<Case> cases = {
      {"three passing, slots 0: one", {6, 6, 6, 1}, {1, 1, 1}, 0, {0, 4}, {2}, {1}},
      {"three passing, slots 5: all", {6, 6, 6, 1}, {1, 1, 1}, 5, {0, 4}, {2}, {1, 2, 3}},
      {"flags cut the candidates", {6, 6, 6, 1}, {0, 1, 0}, 3, {0, 4}, {1, 2, 3}, {2}},
      {"past the flags' end passes", {6, 6, 6, 1}, {0}, 3, {0, 4}, {}, {2, 3}},
      {"flags clear: the one before red", {0, 0, 6, 6, 1}, {0, 0, 0, 0, 0}, 2, {2, 5}, {3}, {4}},
      {"flags clear, it is judging: none", {0, 0, 6, 3, 1}, {0, 0, 0, 0, 0}, 2, {2, 5}, {3}, {}},
      {"flags clear, something in flight: none", {0, 0, 3, 6, 1}, {0, 0, 0, 0, 0}, 2, {2, 5}, {4}, {}},
      {"a passing flag on a tested position: none", {0, 0, 2, 6, 1}, {0, 0, 1, 0, 0}, 2, {2, 5}, {4}, {}},
      {"nothing between low and red", {0, 1}, {0, 0}, 2, {1, 2}, {}, {}},
  };
  for (const Case& c : cases) {
    TrainZazo z;
    z.bisect = c.bisect;
    z.to_start = c.before;
    z.to_cancel = {9};
    // Copied whole, so the comparison also proves that the cancellations and the range were left
    // alone.
    TrainZazo want = z;
    want.to_start = c.want;
    screen_probes(z, states_of(c.states), c.flags, c.slots);
    EXPECT_EQ(z, want) << c.name;
  }
  TrainZazo no_range;
  no_range.to_start = {1, 2};
  TrainZazo same = no_range;
  screen_probes(no_range, states_of({6, 6}), std::vector<uint8_t>{0, 0}, 1);
  // Without a bisection range the answer stays as it was, even with clear flags.
  EXPECT_EQ(no_range, same);
}

TEST(TrainScreen, ConflictsSetAsideWhatClashesWithTheAccepted) {
  auto only_0_2 = [](uint64_t a, uint64_t b) { return (a == 0 && b == 2) || (a == 2 && b == 0); };
  const std::vector<uint64_t> ids = {0, 1, 2};
  // Without earlier state the ids are walked in the given order: 0 and 1 are accepted, then 2
  // clashes with 0.
  EXPECT_EQ(screen_conflicts(ids, {}, false, only_0_2), (std::vector<Clash>{{2, {0}}}));

  auto all = [](uint64_t, uint64_t) { return true; };
  // 2 walks first and is accepted; 0 clashes with it; 1 is never walked.
  EXPECT_EQ(screen_conflicts(ids, ScreenState{{2}, {1}}, false, all), (std::vector<Clash>{{0, {2}}}));
  // With skip_first, a first id is not accepted, so 0 clashes with nothing.
  EXPECT_EQ(screen_conflicts(ids, ScreenState{{2}, {1}}, true, all), std::vector<Clash>{});
  // The clash lists every accepted id it clashes with, in acceptance order.
  auto with_3 = [](uint64_t a, uint64_t) { return a == 3; };
  const std::vector<uint64_t> four = {1, 0, 3};
  // The predicate holds only when its first argument is 3, so the id being walked must be passed
  // first and the accepted one second.
  EXPECT_EQ(screen_conflicts(four, {}, false, with_3), (std::vector<Clash>{{3, {1, 0}}}));
}

}  // namespace halvorix::core::train_screen_test
