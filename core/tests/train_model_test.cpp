/*
 * Checks the layer through which a train step uses the sizing model: prefix states are mapped to
 * the model's position states, run through it with a capacity and a sizing input, and the answer
 * is compared in the step's own terms. Places in that answer are prefix numbers counted from 1,
 * whereas the ordering functions return candidate indexes counted from 0. Screening runs after the
 * model and rewrites only the runs to start, so it needs a finished answer as its input. The JSON
 * form of a prefix is checked in both directions, including a missing field.
 */
#include "core/train_model.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::train_model_test {

using Pos = std::vector<size_t>;
using S = PrefixState;

TEST(TrainModelStep, PrefixStateWordsAndBytes) {
  const std::vector<std::pair<S, std::string_view>> words = {
      {S::green, "green"},
      {S::red, "red"},
      {S::blocked, "blocked by the target"},
      {S::judging, "judging"},
      {S::waiting_to_start, "waiting to start"},
      {S::waiting_for_compute, "waiting for compute"},
      {S::not_started, "not started"},
  };
  // Runs parallel to the words above: entry i is the position state expected for words[i], so the
  // two lists must keep the same order and length.
  const std::vector<PositionState> bytes = {PositionState::Passed,         PositionState::Failed,
                                            PositionState::PassedNotLanding, PositionState::Judging,
                                            PositionState::WaitingToStart, PositionState::Asked,
                                            PositionState::Untested};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(prefix_state_word(words[i].first), words[i].second);
    // Reading the word back must give the same state, so no two states may share a word.
    EXPECT_EQ(base::from_word<S>(words[i].second), words[i].first);
    EXPECT_EQ(position_state(words[i].first), bytes[i]);
  }
}

TEST(TrainModelStep, PrefixJsonForm) {
  Prefix p{2, "c2", {"4#h4", "5#h5"}, "green", {"git fetch origin t h4 h5"}, std::nullopt};
  // An unset published leaves its key out entirely instead of writing null. Once set, it is
  // written last.
  EXPECT_EQ(base::to_json(p),
            R"({"n":2,"commit":"c2","cars":["4#h4","5#h5"],"verdict":"green","rebuild":["git fetch origin t h4 h5"]})");
  p.published = "refs/halvorix/train/main/2";
  const std::string with = base::to_json(p);
  EXPECT_TRUE(with.ends_with(R"(,"published":"refs/halvorix/train/main/2"})")) << with;
  EXPECT_EQ(base::from_json<Prefix>(with).value(), p);
  // Only verdict is reported here although published is absent too, because published is optional.
  auto missing = base::from_json<Prefix>(R"({"n":1,"commit":"c","cars":[],"rebuild":[]})");
  ASSERT_FALSE(missing);
  // Only the start is compared, as the message may go on with more detail after the field name.
  EXPECT_TRUE(missing.error().message().starts_with("missing field `verdict`")) << missing.error().message();
}

// The step's zazo is the model's, under the names the step reads.
TEST(TrainModelStep, ZazoInTheStepsForm) {
  // Ten commits serve every case, though no case has more than five states. The train's length
  // therefore comes from the states: the empty case yields nothing despite the ten commits.
  const std::vector<std::string> commits(10, "c");
  struct Case {
    const char* name;
    std::vector<S> states;
    size_t capacity;
    SizingInput sizing;
    // Filled by position: land, lone red, bisect range, runs to start, runs to cancel, pass chance
    // by depth, score by depth, batch size.
    TrainStepZazo want;
  };
  const auto n = S::not_started;
  // With a sure pass chance of 1.0 a depth's score equals its size, so among four changes depth 4
  // scores best with 4.0. A run waiting for compute at 2 still pulls the batch back to 2, while
  // one waiting to start there is cancelled and the batch stays 4. The degraded model scores 0
  // throughout and moves one change, whatever the capacity.
  const std::vector<Case> cases = {
      {"empty train", {}, 2, train_model_degraded(), {}},
      {"lone red first", {S::red}, 1, train_model_degraded(), {std::nullopt, 1, std::nullopt, {}, {}, {}, {}, 0}},
      {"land, then bisect with a cancel after the red",
       {S::green, n, n, S::red, S::judging}, 1, train_model_degraded(),
       {1, std::nullopt, std::pair{1, 4}, {2}, {5}, {}, {}, 0}},
      // A run asked for that waits in admission is given as waiting for
      // compute (5): it ends the batch and stays; given as waiting to start
      // (4) away from the batch's end, it would be cancelled as unchosen.
      {"waiting for compute is kept",
       {n, S::waiting_for_compute, n, n}, 1, sizing_input({1.0}, 0.5, false),
       {std::nullopt, std::nullopt, std::nullopt, {2}, {}, {{2, 1.0}}, {{2, 2.0}, {1, 1.0}, {4, 4.0}}, 2}},
      {"waiting to start off the batch's end is cancelled",
       {n, S::waiting_to_start, n, n}, 1, sizing_input({1.0}, 0.5, false),
       {std::nullopt, std::nullopt, std::nullopt, {4}, {2}, {{4, 1.0}}, {{4, 4.0}, {1, 1.0}}, 4}},
      {"degraded: one at a time", {n, n, n}, 4, train_model_degraded(),
       {std::nullopt, std::nullopt, std::nullopt, {1}, {}, {{1, 0.0}}, {{1, 0.0}, {2, 0.0}}, 1}},
  };
  for (const Case& c : cases) {
    TrainStepZazo got = train_model_zazo(commits, c.states, c.capacity, c.sizing);
    EXPECT_EQ(got.land, c.want.land) << c.name;
    EXPECT_EQ(got.lone_red, c.want.lone_red) << c.name;
    EXPECT_EQ(got.bisect, c.want.bisect) << c.name;
    EXPECT_EQ(got.started, c.want.started) << c.name;
    EXPECT_EQ(got.unneeded, c.want.unneeded) << c.name;
    // The sizes must match before the loop indexes both lists. A mismatch ends the whole test, so
    // later cases do not run.
    ASSERT_EQ(got.pass_by_depth.size(), c.want.pass_by_depth.size()) << c.name;
    for (size_t i = 0; i < got.pass_by_depth.size(); ++i) {
      EXPECT_EQ(got.pass_by_depth[i].first, c.want.pass_by_depth[i].first) << c.name;
      // Chances and scores are computed in floating point, so they are compared within a
      // tolerance, while the depths beside them must match exactly.
      EXPECT_NEAR(got.pass_by_depth[i].second, c.want.pass_by_depth[i].second, 1e-9) << c.name;
    }
    ASSERT_EQ(got.depths.size(), c.want.depths.size()) << c.name;
    for (size_t i = 0; i < got.depths.size(); ++i) {
      EXPECT_EQ(got.depths[i].first, c.want.depths[i].first) << c.name;
      EXPECT_NEAR(got.depths[i].second, c.want.depths[i].second, 1e-9) << c.name;
    }
    EXPECT_EQ(got.batch, c.want.batch) << c.name;
  }
}

TEST(TrainModelStep, SizingInputAndDegraded) {
  SizingInput s = sizing_input({0.8}, 0.024, true);
  EXPECT_EQ(s.pass_chances, std::vector<double>{0.8});
  EXPECT_DOUBLE_EQ(s.probe_threshold, 0.024);
  EXPECT_TRUE(s.speculate);
  // With a sure pass model the whole train is one batch; degraded, one move.
  const std::vector<S> six(6, S::not_started);
  const std::vector<std::string> commits(6, "c");
  // Capacity 2 limits the runs, not the batch: one run at depth 6 can vouch for six changes.
  EXPECT_EQ(train_model_zazo(commits, six, 2, sizing_input({1.0}, 0.024, false)).batch, 6u);
  EXPECT_EQ(train_model_zazo(commits, six, 2, train_model_degraded()).batch, 1u);
}

TEST(TrainModelStep, ScreenNarrowsTheBisectionToSuspects) {
  const std::vector<std::string> commits(6, "c");
  const std::vector<S> states = {S::not_started, S::not_started, S::not_started, S::not_started, S::not_started, S::red};
  // This answer stays untouched as the baseline. Each screening below works on its own copy,
  // because the call changes its argument in place.
  TrainStepZazo z = train_model_zazo(commits, states, 3, train_model_degraded());
  ASSERT_EQ(z.bisect, (std::pair<size_t, size_t>{0, 6}));
  TrainStepZazo narrowed = z;
  const Pos suspects = {4, 2, 9};  // 9 lies past the train: ignored
  train_model_screen(narrowed, states, suspects, 3);
  // Suspects come out in ascending order, not in the order given.
  EXPECT_EQ(narrowed.started, (Pos{2, 4}));
  TrainStepZazo one = z;
  train_model_screen(one, states, suspects, 0);
  // Even with no capacity one probe is started, the earliest suspect.
  EXPECT_EQ(one.started, (Pos{2}));
  // No suspect: the move just before the red prefix.
  TrainStepZazo none = z;
  train_model_screen(none, states, Pos{}, 3);
  EXPECT_EQ(none.started, (Pos{5}));
  // Only `started` changes.
  narrowed.started = z.started;
  // With the runs to start put back, equality over the whole struct shows that the screen left its
  // other members alone.
  EXPECT_EQ(narrowed, z);
}

TEST(TrainModelStep, OrderAndAloneAsTheStepAsks) {
  auto cand = [](std::string name, bool prioritized) {
    TrainCandidate c;
    c.name = std::move(name);
    c.since = 100;
    c.passed_alone = prioritized;
    return c;
  };
  const std::vector<TrainCandidate> cands = {cand("a@1", false), cand("b@2", false), cand("c@3", true)};
  const std::vector<std::string> stored = {"b@2"};
  // The stored b@2 comes first, then c@3 because it passed alone, then a@1. As indexes into cands
  // that is 1, 2, 0.
  const auto order = train_model_order(cands, stored, 200);
  EXPECT_EQ(order, (Pos{1, 2, 0}));
  // Two leading moves match the stored list; a stacked move after them waits.
  const AloneOrder ride = train_model_alone(cands, order, 1, {true, false, false});
  // The marks are indexed by candidate, so the single true belongs to a@1. It already stands last,
  // so the order is unchanged and the batch of 2 ends just before it.
  EXPECT_EQ(ride, (AloneOrder{{1, 2, 0}, 2}));
}

}  // namespace halvorix::core::train_model_test
