/*
 * Checks the small helpers that pick train members, estimate waits, match rules and word the
 * messages about them. They hold no shared state: each takes plain lists, sets or a predicate and
 * returns a new value. Members are written as name@head, and results mostly keep the order of
 * their input, which the expected lists rely on.
 */
#include "core/train_selection.hpp"
#include "core/text_helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace halvorix::core::train_selection_test {

using Texts = std::vector<std::string>;

TEST(TrainSelection, WindowMembersKeepPlacesInsideTheWindow) {
  const std::vector<TrainMember> members = {{"a", "h0"}, {"b", "h1"}, {"c", "h2"}, {"d", "h3"}};
  // Read as slot to member: slot 0 holds c, slot 1 holds a, slot 2 holds b.
  const std::vector<size_t> slots = {2, 0, 1};  // d (index 3) is held by no slot
  const std::vector<size_t> indexes = {0, 1, 2, 3};
  struct Case {
    // The first number is how many slots the window spans, and it may exceed the slots there are.
    // The second, if set, narrows the window to that one slot.
    SlotWindow window;
    Texts want;
  };
  const std::vector<Case> cases = {
      {{2, std::nullopt}, {"a@h0", "c@h2"}},  // slots 0 and 1 hold c and a; order of the index list
      {{2, 1}, {"a@h0"}},                     // only slot 1
      {{10, std::nullopt}, {"a@h0", "b@h1", "c@h2"}},
      {{0, std::nullopt}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(train_window_members(indexes, slots, members, c.window), c.want);
}

TEST(TrainSelection, AncestorsLeaveOutTheEntryAndItsHead) {
  const std::vector<TrainMember> members = {{"base", "h1"}, {"self", "h2"}, {"twin", "h2"}, {"other", "h3"}};
  auto ancestor = [](std::string_view a, std::string_view b) { return a <= b; };  // a made-up order
  // The predicate gets the other member's head first and the entry's head second. It also holds
  // for equal heads, so twin, which shares h2, is left out only by the rule about the entry's own
  // head.
  EXPECT_EQ(train_ancestors_of(members, members[1], ancestor), (Texts{"base@h1"}));
}

TEST(TrainSelection, SecondsOfPairsExcept) {
  const std::set<std::pair<std::string, std::string>> pairs = {{"t", "b"}, {"t", "a"}, {"u", "c"}, {"t", "d"}};
  EXPECT_EQ(seconds_of_pairs_except(pairs, "t", {}), (Texts{"a", "b", "d"}));
  // Excluded pairs must match in both parts: (u, c) removes nothing from the list for t.
  EXPECT_EQ(seconds_of_pairs_except(pairs, "t", {{"t", "b"}, {"u", "c"}}), (Texts{"a", "d"}));
}

TEST(TrainSelection, SoonestEndRoundsTheEstimateUpAndStopsAtZero) {
  const std::vector<JobEnd> jobs = {{10.2, 100}, {0.0, 104}};
  // An estimate of 10.2 is rounded up to 11, so a job started at 100 ends at 111, 6 seconds after
  // 105. The second job's end, 104, has passed and gives 0 instead of wrapping below zero.
  EXPECT_EQ(soonest_end_seconds(jobs, 105), (std::vector<uint64_t>{6, 0}));
  EXPECT_EQ(soonest_end_seconds(jobs, 200), (std::vector<uint64_t>{0, 0}));
  const std::vector<JobEnd> endless = {{std::numeric_limits<double>::infinity(), 100}, {1e300, 100}};
  // An end too large for 64 bits is held at the maximum before the current time is taken off.
  EXPECT_EQ(soonest_end_seconds(endless, 105), (std::vector<uint64_t>{UINT64_MAX - 105, UINT64_MAX - 105}));
  const std::vector<JobEnd> unknown = {{10.0, 100}, {std::nullopt, 100}};
  // One job without an estimate makes the whole answer unknown, not just its own entry.
  EXPECT_EQ(soonest_end_seconds(unknown, 105), std::nullopt);
}

TEST(TrainSelection, NumbersSharingTexts) {
  const std::vector<std::pair<uint64_t, std::vector<std::string>>> entries = {
      {7, {"x", "y"}}, {3, {"z"}}, {9, {}}, {1, {"y"}}};
  // The numbers keep the order of the entries and are not sorted: 7 comes before 1.
  EXPECT_EQ(numbers_sharing_texts(entries, {"y"}), (std::vector<uint64_t>{7, 1}));
}

TEST(TrainSelection, RequiredChecksNamedByARefusal) {
  const std::map<std::string, std::string> required = {{"build", "the app"}, {"lint", "any source"}, {"ci", "x"}};
  const std::string refusal = "Required status check \"buildkite/linter\" is expected";
  const Texts texts = required_checks_text(required, refusal);
  // A check counts as named when its name occurs anywhere in the refusal, even inside a longer
  // word: build in buildkite, lint in linter. The map's key order puts build first.
  EXPECT_EQ(texts, (Texts{"`build` counts only from the app", "`lint` counts only from any source"}));
  EXPECT_EQ(required_checks_refusal(12, "main", texts),
            "refused: #12 into main: the target's rules say `build` counts only from the app, `lint` counts only from "
            "any source, not from the `ci` Halvorix posts");
}

TEST(TrainSelection, PathsSettledByPolicy) {
  // Whitespace after merge_policy may be missing, a space or a tab, and blanks around the value
  // are ignored. A colon, another value or a cut-off key disqualifies the note.
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"a", "merge_policy  ours "}, {"b", "merge_policy: ours"}, {"c", "merge_policy theirs"},
      {"d", "merge_policytarget"},  {"e", "merge_polic"},        {"f", "merge_policy\ttarget\n"}};
  EXPECT_EQ(settled_by_policy_paths(notes), (Texts{"a", "d", "f"}));
}

TEST(TrainSelection, SpansThatTouch) {
  struct Case {
    LineSpan a;
    LineSpan b;
    bool touch;
  };
  const std::vector<Case> cases = {
      {{10, 5}, {15, 3}, true},   // they meet at 15
      {{10, 5}, {16, 1}, false},
      {{14, 0}, {15, 1}, true},   // an insertion point after line 14
      {{14, 0}, {10, 5}, true},
      {{10, 5}, {12, 1}, true},   // inside
      {{20, 0}, {10, 5}, false},
  };
  for (const Case& c : cases) {
    const std::vector<LineSpan> a = {c.a};
    const std::vector<LineSpan> b = {c.b};
    EXPECT_EQ(spans_touching(a, b).size(), c.touch ? 1u : 0u) << c.a.first << "+" << c.a.count << " vs " << c.b.first;
  }
  const std::vector<LineSpan> a = {{1, 2}, {10, 5}, {30, 1}};
  const std::vector<LineSpan> b = {{40, 1}, {15, 3}, {2, 0}};
  EXPECT_EQ(spans_touching(a, b), (std::vector<LineSpan>{{1, 2}, {10, 5}}));
}

TEST(TrainSelection, ClashScreenListsEarlierPositions) {
  auto clashes = [](size_t earlier, size_t later) { return later == 3 || (later == 1 && earlier == 0); };
  const auto found = clash_screen(4, clashes);
  // Position 2 clashes with nothing before it and gets no entry, not an empty one.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (std::pair<size_t, std::vector<size_t>>{1, {0}}));
  EXPECT_EQ(found[1], (std::pair<size_t, std::vector<size_t>>{3, {0, 1, 2}}));
  EXPECT_TRUE(clash_screen(0, clashes).empty());
}

TEST(TrainSelection, SettledByPolicyTextStaysWithin140Characters) {
  EXPECT_EQ(settled_by_policy_text({"a.lock", "b.lock"}),
            "settled by merge_policy, hunks dropped (see why): a.lock, b.lock");
  std::vector<std::string> many;
  // Padding the number keeps each path at 21 characters, so the cut below falls at a known place.
  for (int i = 0; i < 20; ++i) many.push_back(fmt::format("generated/file{:02}.lock", i));
  const std::string text = settled_by_policy_text(many);
  EXPECT_LE(char_count(text), 140u);
  EXPECT_TRUE(text.starts_with("settled by merge_policy, hunks dropped (see why): generated/file00.lock, "));
  // The lead-in takes 50 characters and three paths with separators 67, which with the 10 of the
  // ending makes 127. A fourth path would bring it to 150, so 17 are only counted.
  EXPECT_TRUE(text.ends_with(", +17 more")) << text;
}

}  // namespace halvorix::core::train_selection_test
