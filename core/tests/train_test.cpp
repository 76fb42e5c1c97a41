/*
 * Checks the model that decides what a train does next from the state of its prefixes, the free
 * slots and a table of pass chances. Its answer either lands a prefix, names a culprit, bisects
 * towards a red prefix, or starts and cancels runs along a green road. The scoring pieces behind
 * that choice are then checked alone with numbers small enough to work out by hand. Positions
 * count from 1 in the model's answers, while the scoring functions take a span as the number of
 * changes before it and the number up to its end.
 */
#include "core/train.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_read.hpp"

namespace halvorix::core::train_test {

using Pos = std::vector<size_t>;
using Scored = std::vector<std::pair<size_t, double>>;

struct Case {
  const char* name;
  std::vector<int> states;
  size_t slots;
  PassModel model;
  std::optional<size_t> landable;
  std::optional<size_t> culprit;
  // The last position known good, 0 if there is none, and the first red one. Probes lie strictly
  // between them.
  std::optional<std::pair<size_t, size_t>> bisect;
  // Holds asked prefixes that are kept as well as new ones, but not prefixes already judging.
  Pos to_start;
  Pos to_cancel;
  // Runs to have, new or kept, each with the chance that everything from the known good position
  // up to it passes.
  Scored to_run;
  // Batch sizes counted from the known good position, each with its score. The chosen size comes
  // first.
  Scored alternatives;
  // Also a count from the known good position, not a position: behind one landed change, a judging
  // prefix at 3 makes a batch of 2.
  size_t first_batch;
};

std::vector<PositionState> states_of(const std::vector<int>& v) {
  std::vector<PositionState> out;
  for (int s : v) out.push_back(static_cast<PositionState>(s));
  return out;
}

void expect_scored(const Scored& got, const Scored& want, const char* what, const char* name) {
  // In this helper a size mismatch returns only from the helper, so the caller goes on to the
  // remaining checks of the case.
  ASSERT_EQ(got.size(), want.size()) << name << ": " << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << name << ": " << what << " #" << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << name << ": " << what << " #" << i;
  }
}

TEST(TrainModel, ZazoOfTrainStates) {
  const PassModel fallback = default_pass_model();
  // The fields are the pass chances by place, the probe threshold and whether to speculate. Places
  // beyond the list reuse its last chance: four changes here pass with 0.95 x 0.97 x 0.97 x 0.97 =
  // 0.86703935.
  const PassModel probing{{0.95, 0.97}, 0.05, false};
  const PassModel speculating{{0.9}, 0.5, true};
  // States: 0 Passed, 1 Failed, 2 PassedNotLanding, 3 Judging, 4 WaitingToStart,
  // 5 Asked, 6 Untested.
  const std::vector<Case> cases = {
      {"empty train", {}, 1, fallback, {}, {}, {}, {}, {}, {}, {}, 0},
      {"first position red", {1}, 1, fallback, {}, 1, {}, {}, {}, {}, {}, 0},
      {"red after landable, judging between",
       {0, 0, 3, 1}, 1, fallback, 2, {}, std::pair{2, 4}, {}, {}, {}, {}, 0},
      {"in flight before landable is cancelled",
       {3, 0, 6}, 1, fallback, 2, {}, {}, {3}, {1}, {{3, 0.0}}, {{1, 0.0}}, 1},
      {"red road, slots 0, probe in flight: no new probe",
       {6, 3, 6, 6, 1}, 0, fallback, {}, {}, std::pair{0, 5}, {}, {}, {}, {}, 0},
      {"red road, slots 0, nothing in flight: one probe",
       {6, 6, 6, 6, 1}, 0, fallback, {}, {}, std::pair{0, 5}, {2}, {}, {}, {}, 0},
      {"bisect 0..9 with three slots",
       {6, 6, 6, 6, 6, 6, 6, 6, 1}, 3, fallback, {}, {}, std::pair{0, 9}, {2, 4, 6}, {}, {}, {}, 0},
      {"equally near candidates: the earlier probes",
       {6, 3, 6, 1}, 1, fallback, {}, {}, std::pair{0, 4}, {1}, {}, {}, {}, 0},
      {"known good before red: culprit", {2, 1}, 1, fallback, {}, 2, {}, {}, {}, {}, {}, 0},
      {"bisect from known good, in flight after red cancelled",
       {0, 2, 6, 1, 3}, 1, fallback, 1, {}, std::pair{2, 4}, {3}, {5}, {}, {}, 0},
      {"fallback model: one change at a time",
       {6, 6, 6, 6, 6}, 1, fallback, {}, {}, {}, {1}, {}, {{1, 0.0}}, {{1, 0.0}, {2, 0.0}}, 1},
      {"green road starts after known good",
       {0, 2, 6, 6}, 1, fallback, 1, {}, {}, {3}, {}, {{3, 0.0}}, {{1, 0.0}, {2, 0.0}}, 1},
      {"asked prefix past the best batch is cancelled",
       {6, 6, 6, 6, 6, 5}, 1, fallback, {}, {}, {}, {1}, {6}, {{1, 0.0}}, {{1, 0.0}, {2, 0.0}}, 1},
      {"judging prefix is kept, probe in front",
       {6, 6, 6, 6, 6, 3}, 1, fallback, {}, {}, {}, {1}, {}, {{1, 0.0}, {6, 0.0}}, {{6, 0.0}, {1, 0.0}}, 6},
      {"safer first change gets a probe",
       {6, 6, 6, 6}, 1, probing, {}, {}, {}, {1, 4}, {},
       {{1, 0.95}, {4, 0.86703935}}, {{4, 2.7396311287281443}, {1, 0.95}}, 4},
      {"speculation chains batches while slots last",
       {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, 3, speculating, {}, {}, {}, {4, 8, 10}, {},
       {{4, 0.6561}, {8, 0.43046721}, {10, 0.3486784401}},
       {{4, 1.9528238708237227}, {1, 0.9}, {8, 1.60992618094486}}, 4},
      // Width 6 (4 slots, 2 asked): the best batch is 7. The chained batch
      // after 7 aims at 14; the asked prefixes 12 and 16 are equally near,
      // so the later one is run and 12 is cancelled.
      {"equally near prefixes in flight: the later ends the batch",
       {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 6, 6, 6, 5, 6, 6, 6, 6}, 4, speculating, {}, {}, {}, {7, 16}, {12},
       {{7, 0.4782969}, {16, 0.18530201888518416}},
       {{7, 2.2002178348719936}, {1, 0.9}, {14, 1.259703481978232}}, 7},
      {"speculation behind a judging prefix",
       {0, 6, 3, 6, 6, 6, 6, 6, 6, 6}, 2, speculating, 1, {}, {}, {7, 10}, {},
       {{3, 0.81}, {7, 0.531441}, {10, 0.387420489}},
       {{2, 1.361344537815126}, {1, 0.9}, {4, 1.9528238708237227}}, 2},
  };
  for (const auto& c : cases) {
    auto states = states_of(c.states);
    TrainZazo z = zazo_train(states, c.slots, c.model);
    EXPECT_EQ(z.landable_through, c.landable) << c.name;
    EXPECT_EQ(z.culprit, c.culprit) << c.name;
    EXPECT_EQ(z.bisect, c.bisect) << c.name;
    EXPECT_EQ(z.to_start, c.to_start) << c.name;
    EXPECT_EQ(z.to_cancel, c.to_cancel) << c.name;
    expect_scored(z.to_run, c.to_run, "to_run", c.name);
    expect_scored(z.alternatives, c.alternatives, "alternatives", c.name);
    EXPECT_EQ(z.first_batch, c.first_batch) << c.name;
  }
}

TEST(TrainModel, NearestInFlightAndScores) {
  // Target 4, window 2..6: Judging at 3 and 5 are equally near; the later wins.
  auto two = states_of({6, 6, 3, 6, 3, 6});
  EXPECT_EQ(nearest_in_flight(two, 0, 4), 5u);
  // Waiting runs count only from the target upward.
  EXPECT_EQ(nearest_in_flight(states_of({6, 6, 4, 6, 6, 6}), 0, 4), 4u);
  EXPECT_EQ(nearest_in_flight(states_of({6, 6, 6, 6, 4, 6}), 0, 4), 5u);
  // A batch of one has no window: the target itself.
  EXPECT_EQ(nearest_in_flight(two, 2, 1), 3u);

  PassModel m{{0.5, 1.5, -1.0}, 0.0, false};  // chances clamp to 0.5, 1, 0
  EXPECT_DOUBLE_EQ(pass_chance(m, 0, 2), 0.5);
  EXPECT_DOUBLE_EQ(pass_chance(m, 0, 3), 0.0);
  // An empty span passes for sure, as the product of no chances.
  EXPECT_DOUBLE_EQ(pass_chance(m, 3, 3), 1.0);
  // Split factor 3: sizes 2..3 need one round, 4..9 two.
  PassModel half{{0.5}, 0.0, false};
  BatchScore s = batch_score(half, 0, 4, 2);
  EXPECT_DOUBLE_EQ(s.rounds, 2.0);
  EXPECT_DOUBLE_EQ(s.landed, 0.25);
  // Four changes at 0.5 pass together with 0.0625, so 4 x 0.0625 = 0.25 are expected to land. The
  // divisor is one run plus two more rounds at the failure chance of 0.9375.
  EXPECT_DOUBLE_EQ(s.score, 0.25 / (0.9375 * 2 + 1));
  EXPECT_DOUBLE_EQ(batch_score(half, 0, 3, 2).rounds, 1.0);
  // A span that ends before it starts scores 0.
  EXPECT_DOUBLE_EQ(batch_score(half, 5, 3, 2).score, 0.0);
  // Extending pays when p x size beats the cost of one more round.
  PassModel sure{{1.0}, 1.5, true};
  EXPECT_TRUE(worth_extending(sure, 0, 1, 2, 4));   // 2 > 1.5
  EXPECT_FALSE(worth_extending(sure, 0, 1, 2, 3));  // 1 > 1.5 fails

  auto fb = default_pass_model();
  EXPECT_EQ(fb.pass_chances, std::vector<double>{0.0});
  // With chance 0 and a threshold of minus infinity the fallback moves one change at a time, as
  // the fallback cases above show.
  EXPECT_TRUE(std::isinf(fb.probe_threshold) && fb.probe_threshold < 0);
}

TEST(TrainModel, MeasuredRecord) {
  auto m = base::from_json<Measured>(R"({"red":2,"green":5})");
  ASSERT_TRUE(m) << m.error().to_string();
  // The keys may come in any order, as they are matched by name. The array form below has no names
  // and is read in field order, green before red.
  EXPECT_EQ(*m, (Measured{5, 2}));
  EXPECT_EQ(base::from_json<Measured>("[3,4]").value(), (Measured{3, 4}));
  // The column marks where reading stopped. The missing field is noticed only at the closing
  // brace, column 11, and the duplicate below right after the repeated key, column 18.
  EXPECT_EQ(base::from_json<Measured>(R"({"green":1})").error().message(),
            "missing field `red` at line 1 column 11");
  EXPECT_EQ(base::from_json<Measured>(R"({"green":1,"green":2,"red":0})").error().message(),
            "duplicate field `green` at line 1 column 18");
  EXPECT_EQ(base::from_json<Measured>(R"("x")").error().message(),
            "invalid type: string \"x\", expected struct Measured at line 1 column 3");
}

}  // namespace halvorix::core::train_test
