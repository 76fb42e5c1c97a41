/*
 * Checks how waiting candidates are put in line and how many of them go together. A comparison of
 * two candidates, key by key, underlies the full order, which first takes the names asked for and
 * then the rest, holding back a change until those it is stacked on have been placed. A later pass
 * takes such a line and moves changes that must go alone behind the others. Orders are given as
 * indexes into the candidate list, so the list must not be rearranged between the two steps.
 */
#include "core/train_order.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/train_alone.hpp"

namespace halvorix::core::train_order_test {

using Pos = std::vector<size_t>;
using Names = std::vector<std::string>;

// Large enough that the unsigned subtractions below, up to 9000, do not wrap around.
constexpr uint64_t kNow = 1'000'000;

// A baseline in which candidates differ only by name and by what they are stacked on. A case then
// changes just the keys it is about, and the equal ones drop out of the comparison.
TrainCandidate cand(std::string name, Names after = {}) {
  TrainCandidate c;
  c.name = std::move(name);
  c.after = std::move(after);
  c.since = kNow - 10;  // recent
  c.expected_secs = 60;
  c.lines_changed = 10;
  return c;
}

// Which of two candidates stands first, key by key.
TEST(TrainOrder, CandidateOrderKeys) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Expected strictly before b; the loop also checks the reverse call.
    TrainCandidate a, b;  // a is expected first
  };
  // Starts both sides from the same candidate, name included, so that only the fields set by the
  // lambda can decide.
  auto with = [](auto set) {
    TrainCandidate c = cand("x");
    set(c);
    return c;
  };
  // A candidate is settled once it has waited more than 1800 seconds, and settled ones precede
  // recent ones even with far longer checks. Check times need a total order that includes NaN and
  // signed zero: with the plain less-than, NaN would compare false both ways and sorting would
  // have no consistent order to rely on. A since later than now must count as recent, although an
  // unsigned now minus since would wrap to a huge age.
  const std::vector<Case> cases = {
      {"put first, even recent, before settled",
       with([](auto& c) { c.put_first = true; }), with([](auto& c) { c.since = kNow - 5000; })},
      {"passed alone first", with([](auto& c) { c.passed_alone = true; }), with([](auto&) {})},
      {"1801 s is settled, 1800 s recent",
       with([](auto& c) { c.since = kNow - 1801; }), with([](auto& c) { c.since = kNow - 1800; })},
      {"from the future counts as recent",
       with([](auto& c) { c.since = kNow - 1801; c.expected_secs = 1e9; }),
       with([](auto& c) { c.since = kNow + 100; })},
      {"two settled: the older first",
       with([](auto& c) { c.since = kNow - 9000; }), with([](auto& c) { c.since = kNow - 5000; })},
      {"shorter checks first", with([](auto& c) { c.expected_secs = 30; c.lines_changed = 99; }), with([](auto&) {})},
      {"positive NaN after positive infinity",
       with([](auto& c) { c.expected_secs = inf; }), with([&](auto& c) { c.expected_secs = nan; })},
      {"negative NaN before negative infinity",
       with([&](auto& c) { c.expected_secs = -nan; }), with([&](auto& c) { c.expected_secs = -inf; })},
      {"negative zero before positive zero",
       with([](auto& c) { c.expected_secs = -0.0; }), with([](auto& c) { c.expected_secs = 0.0; })},
      {"smaller diff first", with([](auto& c) { c.lines_changed = 1; }), with([](auto&) {})},
      {"recent: longer wait first",
       with([](auto& c) { c.since = kNow - 20; }), with([](auto& c) { c.since = kNow - 10; })},
      {"name in byte order", with([](auto& c) { c.name = "a@1"; }), with([](auto& c) { c.name = "b@1"; })},
      {"a proper prefix first", with([](auto& c) { c.name = "ab"; }), with([](auto& c) { c.name = "abc"; })},
      {"bytes compare unsigned", with([](auto& c) { c.name = "a"; }), with([](auto& c) { c.name = "\xc3\xa9"; })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_order(c.a, c.b, kNow), std::strong_ordering::less) << c.name;
    // Swapping the arguments must flip the answer, which a comparison that breaks ties by argument
    // position would fail.
    EXPECT_EQ(candidate_order(c.b, c.a, kNow), std::strong_ordering::greater) << c.name;
  }
  EXPECT_EQ(candidate_order(cand("same"), cand("same"), kNow), std::strong_ordering::equal);
}

TEST(TrainOrder, AskedSortedAndHeldBack) {
  struct Case {
    const char* name;
    std::vector<TrainCandidate> candidates;
    Names asked;
    // Indexes into candidates, in the expected order. Names can't serve here because some cases
    // hold two candidates with the same name.
    Pos want;
  };
  // With 500 changed lines against 10, such a candidate sorts behind a plain one whatever its
  // name.
  auto big = [](std::string name, Names after = {}) {
    TrainCandidate c = cand(std::move(name), std::move(after));
    c.lines_changed = 500;
    return c;
  };
  // After the asked names, the first candidate in sorted order that waits on nobody unplaced is
  // taken, again and again. With a stacked on b and c, b goes, then c, and only then a. If
  // everyone left is waiting, the front one is taken anyway, so a cycle can't stall the ordering.
  // Asked candidates count as placed from the start, and a name that no candidate bears is no
  // obstacle.
  const std::vector<Case> cases = {
      {"no candidates", {}, {"a"}, {}},
      {"asked order kept, unknown asked name skipped",
       {cand("a"), cand("b"), cand("c")}, {"c", "gone", "b"}, {2, 1, 0}},
      {"asked stand first whatever their keys", {cand("a"), big("b")}, {"b"}, {1, 0}},
      {"equal candidates keep their order", {cand("a"), cand("a")}, {}, {0, 1}},
      {"sorted by the candidate order", {big("a"), cand("b")}, {}, {1, 0}},
      // A sorts first but is stacked on B, which waits: B goes first.
      {"stacked change behind what it is stacked on", {cand("a", {"b"}), big("b")}, {}, {1, 0}},
      {"stacked on two, both waiting", {cand("a", {"b", "c"}), big("b"), big("c")}, {}, {1, 2, 0}},
      {"each waits on the other: the front goes first", {cand("a", {"b"}), big("b", {"a"})}, {}, {0, 1}},
      {"its own name: taken only at the front with nothing ready",
       {cand("a", {"a"}), big("b")}, {}, {1, 0}},
      {"its own name borne by an asked candidate is clear",
       {big("a"), cand("a", {"a"}), big("b")}, {"a"}, {0, 1, 2}},
      {"an asked candidate holds nothing back", {big("a"), cand("b", {"a"}), big("c")}, {"a"}, {0, 1, 2}},
      {"a name nobody bears holds nothing back", {cand("a", {"zzz"}), big("b")}, {}, {0, 1}},
      {"an asked name matches the first candidate bearing it", {cand("a"), cand("a")}, {"a"}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(train_order(c.candidates, c.asked, kNow), c.want) << c.name;
}

TEST(TrainAlone, AloneChangesWaitBehind) {
  // Candidates a=0, b=1, c=2.
  std::vector<TrainCandidate> cands = {cand("a"), cand("b"), cand("c")};
  // Same candidates, except that b has already passed alone, which lets it lead its queue instead
  // of moving back.
  std::vector<TrainCandidate> passed = cands;
  passed[1].passed_alone = true;
  struct Case {
    const char* name;
    const std::vector<TrainCandidate>* candidates;
    Pos queue;
    // How many leading places of the queue must keep their position. A value beyond the queue's
    // length acts as the whole queue.
    size_t fixed;
    // Indexed by candidate, not by place in the queue. An empty list means nobody is marked.
    std::vector<bool> alone;
    Pos order;
    // How many from the front of the order go together.
    size_t batch;
  };
  // The batch stops before a marked change: queue 0, 1, 2 with b marked becomes 0, 2, 1 and a
  // batch of 2. When a marked change leads, it is a batch of 1. That happens inside the fixed
  // front, after passing alone, or when nobody unmarked is left to go ahead of it.
  const std::vector<Case> cases = {
      {"empty queue", &cands, {}, 0, {false, true, false}, {}, 0},
      {"alone moves behind", &cands, {0, 1, 2}, 0, {false, true, false}, {0, 2, 1}, 2},
      {"alone first, not passed: behind", &cands, {1, 0}, 0, {false, true, false}, {0, 1}, 1},
      {"alone first, passed alone: goes now", &passed, {1, 0}, 0, {false, true, false}, {1, 0}, 1},
      {"alone inside the fixed front", &cands, {0, 1, 2}, 1, {true, false, false}, {0, 1, 2}, 1},
      {"fixed front kept, alone after it", &cands, {0, 1, 2}, 1, {false, true, false}, {0, 2, 1}, 2},
      {"fixed beyond the queue", &cands, {0, 1}, 5, {false, false, false}, {0, 1}, 2},
      {"all alone: the first goes by itself", &cands, {1, 2}, 0, {false, true, true}, {1, 2}, 1},
      {"no marks at all", &cands, {2, 0}, 0, {}, {2, 0}, 2},
  };
  for (const Case& c : cases) {
    AloneOrder got = order_for_alone(*c.candidates, c.queue, c.fixed, c.alone);
    EXPECT_EQ(got.order, c.order) << c.name;
    EXPECT_EQ(got.batch, c.batch) << c.name;
  }
}

}  // namespace halvorix::core::train_order_test
